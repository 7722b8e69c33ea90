// #/centre — the centre's dashboard: a line of counts (seats given, learners
// signed in, results waiting to be sent), how learners join (address, QR
// code, the name phones can find), how this computer sits on the network,
// the firewall (with a fix only while it keeps learners out), and the
// centre's own details with Edit. Stopping the centre is under Settings.

import { Life, count, h } from "../../../shared/src/dom";
import { CommandError, invoke } from "../bridge";
import { navigate } from "../router";
import type { Screen } from "../router";
import { onStatus, refreshStatus, status } from "../status";
import type { AppStatus, CentreStatus } from "../status";
import { errorParts, leavePage, page, runAction } from "../ui";
import { LiveWatch, countStandings, standingLine } from "./standing";
import type { SyncInfo } from "./sync";
import type { SeatView } from "../../../shared/src/types";
import "./centre.css";

/** The QR code's SVG as an image address: shown through <img>, never parsed into the page. */
export function svgDataUrl(svg: string): string {
  return "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
}

function term(label: string, value: Node): HTMLElement[] {
  return [h("dt", {}, label), h("dd", {}, value)];
}

const COUNTS_MS = 5000;

/** The address phones can open by the centre's announced name, or null when it is not announced. */
export function nameAddress(c: CentreStatus): string | null {
  return c.hostname ? "http://" + c.hostname + ":" + c.port : null;
}

export const dashboardScreen: Screen = (root) => {
  const life = new Life();
  const first = status()?.centre ?? null;
  const { main, alert } = page(root, { title: first ? first.name : "Dashboard" });
  main.classList.add("dashboard");
  const heading = main.querySelector("h1");

  // The counts: seats given (read once), learners signed in and results
  // waiting (read again every few seconds).
  const seatsCount = h("a", { href: "#/centre/seats" }, "… seats given");
  const learnersCount = h("a", { href: "#/centre/room" }, "… learners signed in");
  const waitingCount = h("a", { href: "#/sync" }, "… results waiting to be sent");
  // Of the learners signed in: how many sit an exam, have finished or not started.
  const standings = h("span", { class: "dashboard-standings" });
  main.appendChild(
    h(
      "p",
      { class: "dashboard-counts", "aria-label": "At a glance" },
      seatsCount,
      " · ",
      h("span", {}, learnersCount, " ", standings),
      " · ",
      waitingCount,
    ),
  );
  invoke<SeatView[]>("seats").then(
    (seats) => {
      if (life.alive) seatsCount.textContent = count(seats.filter((s) => s.owner).length, "seat", "seats") + " given";
    },
    () => {
      if (life.alive) seatsCount.textContent = "Seats";
    },
  );
  const watch = new LiveWatch();
  const readCounts = (): void => {
    watch.read().then(
      (rows) => {
        if (!life.alive) return;
        const c = countStandings(rows, watch.results);
        learnersCount.textContent = count(c.learners, "learner", "learners") + " signed in";
        standings.textContent = c.learners > 0 ? "(" + standingLine(c) + ")" : "";
      },
      () => undefined,
    );
    invoke<SyncInfo>("sync_info").then(
      (info) => {
        if (!life.alive) return;
        const n = info.resultsWaiting;
        waitingCount.textContent = (n === 1 ? "1 result" : n + " results") + " waiting to be sent";
      },
      () => undefined,
    );
  };
  readCounts();
  life.every(COUNTS_MS, readCounts);

  // How learners join
  const address = h("p", { class: "join-address" });
  const byName = h("p", { class: "join-name", hidden: true });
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
      h("h2", { id: "join-title" }, "How learners join"),
      address,
      h("p", {}, "On a phone or computer on the same network, open this address in the browser or scan the code."),
      byName,
      qr,
      qrNote,
    ),
  );

  // Network
  const computer = document.createTextNode("");
  const network = document.createTextNode("");
  const firewall = document.createTextNode("");
  const warning = h(
    "p",
    { class: "warning", hidden: true },
    "This computer is on more than one network. Learners must join the network of the address above.",
  );
  const hint = h("p", { class: "hint", hidden: true });
  const networkNote = h("p", { class: "hint", role: "status" });
  const fix = h("button", { type: "button", class: "button", hidden: true }, "Fix firewall");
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
  main.appendChild(
    h(
      "section",
      { class: "card", "aria-labelledby": "centre-title" },
      h("h2", { id: "centre-title" }, "Centre"),
      h("dl", { class: "facts" }, ...term("State", stateText), ...term("Phone", phoneText), ...term("Owner", ownerText)),
      h("div", { class: "actions" }, edit),
    ),
  );

  const show = (c: CentreStatus | null): void => {
    if (!c) {
      if (heading) heading.textContent = "Dashboard";
      address.textContent = "This computer holds no centre details yet.";
      byName.hidden = true;
      qr.hidden = true;
      return;
    }
    if (heading) heading.textContent = c.name;
    document.title = c.name + " · Vellix";
    address.textContent = c.address;
    loadQr(c.address);
    const named = nameAddress(c);
    byName.hidden = named === null;
    byName.textContent = named === null ? "" : "Phones can also find this centre by name: " + named;
    computer.textContent = c.computer;
    network.textContent = c.wifi;
    firewall.textContent = c.firewallOk ? "Lets learners in" : "May block learners";
    // A button that can only help while learners are kept out.
    if (c.firewallOk && document.activeElement === fix) refresh.focus();
    fix.hidden = c.firewallOk;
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

  return leavePage(life, unlisten);
};
