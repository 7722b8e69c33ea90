// Settings: the account and this computer, the cloud address, turning a
// personal computer into a centre, signing out (with a warning while results
// wait to be sent); for a centre also the admin PIN, the lock and stopping
// the centre.

import { h, showAlert } from "../../../shared/src/dom";
import { invoke } from "../bridge";
import { helpLinks } from "../contact";
import { endpointForm as cloudAddressForm } from "../endpoint_form";
import { navigate } from "../router";
import type { Screen } from "../router";
import { onStatus, refreshStatus, setStatus, status } from "../status";
import type { AppStatus } from "../status";
import { confirmDialog, field, page, runAction, showError, showErrorBeside } from "../ui";
import { sayWhileSlow } from "./signin";
import { learnerExamsNow, sittingLines } from "./sitting";
import type { SyncInfo } from "./sync";

function facts(...pairs: [string, string][]): HTMLDListElement {
  const dl = h("dl", { class: "facts" });
  for (const [term, value] of pairs) dl.append(h("dt", {}, term), h("dd", {}, value));
  return dl;
}

function section(title: string, id: string, ...children: (Node | null)[]): HTMLElement {
  const s = h("section", { class: "card", "aria-labelledby": id }, h("h2", { id }, title));
  for (const c of children) if (c) s.appendChild(c);
  return s;
}

/** The refusal of the switch while her exam runs, as the program words it. */
export const FINISH_EXAM_FIRST = "Finish your running exam first: submit it, then use this computer as a centre.";

/** What leaves this computer when the centre is stopped or she signs out. */
const RESULTS_LEAVE = "Your past results leave this computer too; those sent to Vellix are kept there.";
const CENTRE_RESULTS_LEAVE = "The centre's results leave this computer too; those sent to Vellix are kept there.";

/**
 * A question's way to send the results that wait before going on: its
 * "Send them now", and "Still trying to reach Vellix…" while Vellix keeps
 * it waiting. `say(n)` gives the question's lines while n results wait,
 * drawn now for `waiting` and again for what is left once sent; `retitle(n)`
 * the question's title then. Once none is left the button goes and the
 * question begins "All results are sent.", which takes the focus.
 */
function sendThemNow(body: HTMLElement, waiting: number, say: (n: number) => string[], retitle?: (n: number) => string): void {
  const lines = h("div", {});
  const draw = (n: number): void => {
    lines.replaceChildren(...say(n).map((line) => h("p", {}, line)));
  };
  draw(waiting);
  const send = h("button", { type: "button", class: "button" }, "Send them now");
  const sendAlert = h("div", {});
  const slow = h("p", { class: "hint", role: "status" });
  const sent = h("p", { role: "status", class: "notice", tabindex: "-1", hidden: true });
  send.addEventListener("click", () => {
    sent.hidden = true;
    void runAction(send, sendAlert, async () => {
      await sayWhileSlow(slow, invoke("check_in"));
      const left = (await invoke<SyncInfo>("sync_info")).resultsWaiting;
      draw(left);
      const title = body.closest("dialog")?.querySelector("h2");
      if (retitle && title) title.textContent = retitle(left);
      sent.textContent = left > 0 ? (left === 1 ? "1 result still waits." : left + " results still wait.") : "All results are sent.";
      sent.hidden = false;
      if (left === 0) {
        send.hidden = true;
        sent.focus();
      }
    });
  });
  body.append(sent, lines, sendAlert, h("div", { class: "actions" }, send), slow);
}

/**
 * What the question before turning a personal computer into a centre says:
 * what a centre is, that personal practice stops here until the centre is
 * stopped, what stopping it takes from this computer, and, while results
 * wait to be sent, a way to send them first.
 */
function centreQuestion(resultsWaiting: number): HTMLElement {
  const body = h(
    "div",
    {},
    h(
      "p",
      {},
      "A centre's computer serves Vellix to learners on its network: you give them seats, and they sit exams from their phones and PCs while you watch the room and their results.",
    ),
    h("p", {}, "Personal practice on this computer stops until the centre is stopped (Settings, Stop centre)."),
    h(
      "p",
      {},
      "Stopping the centre later signs you out and clears this computer's results, your past results too; those sent to Vellix are kept there.",
    ),
  );
  if (resultsWaiting > 0) {
    sendThemNow(body, resultsWaiting, (n) => (n > 0 ? [(n === 1 ? "1 result waits" : n + " results wait") + " to be sent to Vellix."] : []));
  }
  return body;
}

export const settingsScreen: Screen = (root) => {
  const { main } = page(root, { title: "Settings" });
  const s = status() as AppStatus;
  const centre = s.mode === "centre";

  // Account
  const me = s.me;
  const signOut = h("button", { type: "button", class: "button" }, "Sign out");
  const accountAlert = h("div", {});
  signOut.addEventListener("click", () => {
    void runAction(signOut, accountAlert, async () => {
      const info = await invoke<SyncInfo>("sync_info");
      const now = await invoke<AppStatus>("app_status");
      const examRunning = !!now.examInProgress;
      // A centre's learners sitting an exam: signing out ends their exams.
      const sitting = centre ? (now.learnerExams?.running ?? 0) : 0;
      if (info.resultsWaiting > 0 || examRunning || sitting > 0) {
        const n = info.resultsWaiting;
        const text = h("div", {});
        if (sitting > 0) {
          const sent = "can be sent to Vellix before you sign out";
          text.append(...sittingLines(sitting, "Signing out", { one: sent, many: sent }));
        }
        if (n > 0) {
          const leave = centre ? CENTRE_RESULTS_LEAVE : RESULTS_LEAVE;
          sendThemNow(
            text,
            n,
            (left) =>
              left > 0
                ? [
                    (left === 1 ? "1 result has" : left + " results have") +
                      " not been sent to Vellix yet. Signing out deletes " +
                      (left === 1 ? "it" : "them") +
                      " from this computer.",
                    leave,
                  ]
                : [leave],
            // Once sent: the question is the plain one.
            (left) => (left > 0 ? "Results not sent yet" : examRunning ? "An exam is running" : "Sign out?"),
          );
        }
        if (examRunning) text.append(h("p", {}, "Your running exam will be lost."));
        if (n === 0) text.append(h("p", {}, centre ? CENTRE_RESULTS_LEAVE : RESULTS_LEAVE));
        const ok = await confirmDialog({
          title:
            n > 0
              ? "Results not sent yet"
              : sitting > 0
                ? sitting === 1
                  ? "A learner is sitting an exam"
                  : "Learners are sitting an exam"
                : "An exam is running",
          text,
          confirm: "Sign out",
          danger: true,
        });
        if (!ok) return;
      }
      setStatus(await invoke<AppStatus>("sign_out"));
    });
  });
  main.appendChild(
    section(
      "Account",
      "account-title",
      me
        ? facts(
            ["Name", me.firstName + " " + me.lastName],
            ["Username", me.username],
            ["Email", me.email ?? "None"],
            ["Used as", centre ? "A CBT centre" : "Personal practice"],
          )
        : h("p", {}, "No account is stored on this computer."),
      accountAlert,
      h("div", { class: "actions" }, signOut),
    ),
  );

  // Personal: use as a centre, after saying what it means.
  if (s.mode === "personal") {
    const useAsCentre = h("button", { type: "button", class: "button" }, "Use this computer as a centre");
    const centreAlert = h("div", {});
    useAsCentre.addEventListener("click", () => {
      void runAction(useAsCentre, centreAlert, async () => {
        // Her exam runs: said at once, nothing asked first.
        if ((await invoke<AppStatus>("app_status")).examInProgress) {
          showErrorBeside(centreAlert, FINISH_EXAM_FIRST);
          return;
        }
        const info = await invoke<SyncInfo>("sync_info");
        if (!(await confirmDialog({
          title: "Use this computer as a centre?",
          text: centreQuestion(info.resultsWaiting),
          confirm: "Use as a centre",
          focusCancel: true,
        }))) return;
        setStatus(await invoke<AppStatus>("switch_to_centre"));
        navigate(status()?.setupDone ? "/centre" : "/centre/setup");
      });
    });
    main.appendChild(
      section(
        "Run a CBT centre",
        "centre-title",
        h("p", {}, "Turn this computer into your centre's computer: learners then sit exams from their phones and PCs on its network."),
        centreAlert,
        h("div", { class: "actions" }, useAsCentre),
      ),
    );
  }

  // Centre: admin PIN and the lock
  let stop: (() => void) | null = null;
  if (centre) {
    const lockAlert = h("div", {});
    const pin = h("input", { type: "password", name: "adminPin", inputmode: "numeric", autocomplete: "new-password", maxlength: 4 });
    const setPin = h("button", { type: "submit", class: "button" }, "Set PIN");
    const pinDone = h("p", { role: "status", class: "hint" });
    const pinForm = h("form", { novalidate: true }, field("Admin PIN", pin, "4 digits. Replaces the PIN set before."), h("div", { class: "actions" }, setPin), pinDone);
    pinForm.addEventListener("submit", (e) => {
      e.preventDefault();
      pinDone.textContent = "";
      void runAction(setPin, lockAlert, async () => {
        await invoke<null>("set_admin_pin", { pin: pin.value });
        pin.value = "";
        pinDone.textContent = "The admin PIN is set and the lock is on.";
        await refreshStatus();
      });
    });

    const lockOn = h("input", { type: "checkbox", id: "lock-on", name: "lockOn" });
    const lockRow = h("div", { class: "check" }, lockOn, h("label", { for: "lock-on" }, "Lock on"));
    const lockHint = h("p", { class: "hint", id: "lock-on-hint" }, "When the lock is on, Vellix asks for the admin PIN each time it opens and after Lock now.");
    lockOn.setAttribute("aria-describedby", "lock-on-hint");
    const lockNow = h("button", { type: "button", class: "button" }, "Lock now");
    const show = (st: AppStatus): void => {
      lockOn.checked = st.adminLockOn;
      lockNow.disabled = !st.adminLockOn;
      lockNow.title = st.adminLockOn ? "" : "Set an admin PIN and turn the lock on first.";
    };
    lockOn.addEventListener("change", () => {
      const want = lockOn.checked;
      lockOn.disabled = true;
      showAlert(lockAlert, null);
      invoke<null>("set_lock_on", { on: want })
        .then(() => refreshStatus())
        .catch((e) => {
          lockOn.checked = !want;
          showError(lockAlert, e);
        })
        .finally(() => {
          lockOn.disabled = false;
        });
    });
    lockNow.addEventListener("click", () => {
      void runAction(lockNow, lockAlert, async () => {
        await invoke<null>("lock_app");
        await refreshStatus(); // locked: the lock screen covers the page
      });
    });
    show(s);
    stop = onStatus(show);
    main.appendChild(
      section(
        "Lock",
        "lock-title",
        h("p", {}, "The admin PIN keeps learners and visitors out of this window."),
        lockAlert,
        pinForm,
        lockRow,
        lockHint,
        h("div", { class: "actions" }, lockNow),
      ),
    );
  }

  // Centre: stopping it on this computer
  if (centre) {
    const stopCentre = h("button", { type: "button", class: "button danger" }, "Stop centre");
    const stopAlert = h("div", {});
    stopCentre.addEventListener("click", () => {
      void (async () => {
        // Learners sitting an exam: the stop ends their exams with no result.
        const sitting = (await learnerExamsNow()).running;
        if (!stopCentre.isConnected) return;
        const text = h("div", {});
        if (sitting > 0) {
          text.append(
            ...sittingLines(sitting, "Stopping the centre", { one: "goes to Vellix with the others", many: "go to Vellix with the others" }),
          );
        }
        text.append(
          h(
            "p",
            {},
            "Results waiting to be sent go to Vellix first. Then learners can no longer sign in here, you are signed out, " +
              "and the centre's seats and PINs and every result on this computer, your own past results too, are removed from it. " +
              "Results sent to Vellix are kept there.",
          ),
        );
        const yes = await confirmDialog({
          title: "Stop the centre on this computer?",
          text,
          confirm: "Stop centre",
          danger: true,
        });
        if (!yes || !stopCentre.isConnected) return;
        await runAction(stopCentre, stopAlert, async () => {
          setStatus(await invoke<AppStatus>("centre_stop"));
        });
      })();
    });
    main.appendChild(
      section(
        "Stop the centre",
        "stop-title",
        h("p", {}, "Ends the centre on this computer, for example before another computer takes it over."),
        stopAlert,
        h("div", { class: "actions" }, stopCentre),
      ),
    );
  }

  // Cloud address
  const endpointForm = cloudAddressForm();

  // This computer
  main.appendChild(
    section(
      "This computer",
      "device-title",
      facts(
        ["Computer", s.device.machineLabel],
        ["Device ID", s.device.deviceId],
        ["System", s.device.platform],
        ["Vellix version", s.device.appVersion],
        ["Connection", s.online ? "Online" : "Offline"],
      ),
      endpointForm,
    ),
  );

  main.appendChild(
    section(
      "Help",
      "help-title",
      h(
        "p",
        {},
        ...helpLinks(),
      ),
    ),
  );
  return () => {
    if (stop) stop();
  };
};
