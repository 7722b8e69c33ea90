import "./style.css";
import { invoke } from "./bridge";

// The part of the status snapshot this page shows.
interface AppStatus {
  mode: string;
  online: boolean;
  setupDone: boolean;
  locked: boolean;
  device: { deviceId: string; machineLabel: string; platform: string; appVersion: string };
  me?: { username: string } | null;
  centre?: { name: string; address: string } | null;
}

const modeNames: Record<string, string> = {
  none: "Not signed in",
  personal: "Personal",
  centre: "Centre",
};

function row(list: HTMLElement, term: string, value: string): void {
  const dt = document.createElement("dt");
  dt.textContent = term;
  const dd = document.createElement("dd");
  dd.textContent = value;
  list.append(dt, dd);
}

async function showStatus(): Promise<void> {
  const status = document.getElementById("status")!;
  const details = document.getElementById("details")!;
  try {
    const s = await invoke<AppStatus>("app_status");
    status.textContent = s.locked ? "Locked" : modeNames[s.mode] ?? s.mode;
    details.replaceChildren();
    row(details, "Mode", s.mode);
    if (s.me) row(details, "Account", s.me.username);
    if (s.centre) {
      row(details, "Centre", s.centre.name);
      row(details, "Learners open", s.centre.address);
    }
    row(details, "Online", s.online ? "yes" : "no");
    row(details, "Computer", s.device.machineLabel);
    row(details, "Version", s.device.appVersion);
    details.hidden = false;
    document.body.dataset.ready = "1";
  } catch (e) {
    status.textContent = String(e);
    document.body.dataset.ready = "error";
  }
}

void showStatus();
