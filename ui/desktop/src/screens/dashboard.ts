// #/centre — the centre's dashboard: where learners open the practice page
// (address and QR code), how this computer sits on the network, the firewall,
// and the centre's own details with Edit and Stop.

import { Life, h } from "../../../shared/src/dom";
import { CommandError, invoke } from "../bridge";
import { navigate } from "../router";
import type { Screen } from "../router";
import { onStatus, refreshStatus, setStatus, status } from "../status";
import type { AppStatus, CentreStatus } from "../status";
import { confirmDialog, errorParts, leavePage, page, runAction } from "../ui";
import "./centre.css";

/** The QR code's SVG as an image address: shown through <img>, never parsed into the page. */
export function svgDataUrl(svg: string): string {
  return "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
}

function term(label: string, value: Node): HTMLElement[] {
  return [h("dt", {}, label), h("dd", {}, value)];
}

export const dashboardScreen: Screen = (root) => {
  const life = new Life();
  const first = status()?.centre ?? null;
  const { main, alert } = page(root, { title: first ? first.name : "Dashboard" });
  const heading = main.querySelector("h1");

  // Learners open
  const address = h("p", { class: "join-address" });
  const qr = h("img", { class: "join-qr", alt: "QR code to join", width: 220, height: 220, hidden: true });
  const qrNote = h("p", { class: "hint" });
  let qrFor: string | null = null;
  let qrAsk = 0;
  const loadQr = (forAddress: string): void => {
    if (qrFor === forAddress) return;
    qrFor = forAddress;
    const ask = ++qrAsk;
    invoke<string>("join_qr_svg").then(
      (svg) => {
        if (!life.alive || ask !== qrAsk) return;
        qr.src = svgDataUrl(svg);
        qr.hidden = false;
        qrNote.textContent = "";
      },
      (e) => {
        if (!life.alive || ask !== qrAsk) return;
        qrFor = null;
        qr.hidden = true;
        qrNote.textContent =
          e instanceof CommandError && e.handled ? "" : "The QR code could not be drawn: " + errorParts(e).text;
      },
    );
  };
  main.appendChild(
    h(
      "section",
      { class: "card join", "aria-labelledby": "join-title" },
      h("h2", { id: "join-title" }, "Learners open"),
      address,
      h("p", {}, "On a phone or computer on the same network, open this address in the browser or scan the code."),
      qr,
      qrNote,
    ),
  );

  // Network
  const computer = document.createTextNode("");
  const hostname = document.createTextNode("");
  const network = document.createTextNode("");
  const firewall = document.createTextNode("");
  const warning = h(
    "p",
    { class: "warning", hidden: true },
    "This computer is on more than one network. Learners must join the network of the address above.",
  );
  const hint = h("p", { class: "hint", hidden: true });
  const networkNote = h("p", { class: "hint", role: "status" });
  const fix = h("button", { type: "button", class: "button" }, "Fix firewall");
  const refresh = h("button", { type: "button", class: "button" }, "Refresh network");
  main.appendChild(
    h(
      "section",
      { class: "card", "aria-labelledby": "network-title" },
      h("h2", { id: "network-title" }, "Network"),
      h(
        "dl",
        { class: "facts" },
        ...term("Computer", computer),
        ...term("Host name", hostname),
        ...term("Network", network),
        ...term("Firewall", firewall),
      ),
      warning,
      hint,
      h("div", { class: "actions" }, fix, refresh),
      networkNote,
    ),
  );

  // The centre's details
  const stateText = document.createTextNode("");
  const phoneText = document.createTextNode("");
  const ownerText = document.createTextNode("");
  const edit = h("button", { type: "button", class: "button" }, "Edit centre");
  const stop = h("button", { type: "button", class: "button danger" }, "Stop centre");
  main.appendChild(
    h(
      "section",
      { class: "card", "aria-labelledby": "centre-title" },
      h("h2", { id: "centre-title" }, "Centre"),
      h("dl", { class: "facts" }, ...term("State", stateText), ...term("Phone", phoneText), ...term("Owner", ownerText)),
      h("div", { class: "actions" }, edit, stop),
    ),
  );

  const show = (c: CentreStatus | null): void => {
    if (!c) {
      if (heading) heading.textContent = "Dashboard";
      address.textContent = "This computer holds no centre details yet.";
      qr.hidden = true;
      return;
    }
    if (heading) heading.textContent = c.name;
    document.title = c.name + " · Vellix";
    address.textContent = c.address;
    loadQr(c.address);
    computer.textContent = c.computer;
    hostname.textContent = c.hostname ?? "Not announced on the network";
    network.textContent = c.wifi;
    firewall.textContent = c.firewallOk ? "Lets learners in" : "May block learners";
    warning.hidden = !c.multipleNetworks;
    const hintText = !c.firewallOk && c.firewallHint ? c.firewallHint : "";
    hint.replaceChildren();
    hint.hidden = hintText === "";
    if (hintText) hint.append("Or ask IT to run: ", h("code", {}, hintText));
    stateText.textContent = c.state;
    phoneText.textContent = c.phone;
    ownerText.textContent = c.ownerUsername;
  };
  show(first);

  const unlisten = onStatus((s: AppStatus) => {
    if (life.alive && s.mode === "centre") show(s.centre);
  });
  // The snapshot that set-up answered predates the network announcement.
  refreshStatus().catch(() => {});

  fix.addEventListener("click", () => {
    void runAction(fix, alert, async () => {
      networkNote.textContent = "";
      const ok = await invoke<boolean>("fix_firewall");
      await refreshStatus();
      if (life.alive) {
        networkNote.textContent = ok ? "The firewall now lets learners in." : "The firewall still blocks learners.";
      }
    });
  });
  refresh.addEventListener("click", () => {
    void runAction(refresh, alert, async () => {
      networkNote.textContent = "";
      const c = await invoke<CentreStatus | null>("network_refresh");
      if (!life.alive) return;
      show(c);
      networkNote.textContent = "Network checked.";
      await refreshStatus();
    });
  });
  edit.addEventListener("click", () => navigate("/centre/setup"));
  stop.addEventListener("click", () => {
    void (async () => {
      const yes = await confirmDialog({
        title: "Stop the centre on this computer?",
        text:
          "Results waiting to be sent go to Vellix first. Then learners can no longer sign in here, " +
          "and the centre's seats, PINs and results are removed from this computer.",
        confirm: "Stop centre",
        danger: true,
      });
      if (!yes || !life.alive) return;
      await runAction(stop, alert, async () => {
        setStatus(await invoke<AppStatus>("centre_stop"));
      });
    })();
  });

  return leavePage(life, unlisten);
};
