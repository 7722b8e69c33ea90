// Formulas on the learner's screens (imported by the screens that show
// them, before they draw any): the renderer's files come over the network,
// so while they get no reply the offline banner says so, the formulas
// waiting for them say they are loading, and they are drawn as soon as the
// files come, asked for again at once when the centre answers again.

import { preloadFormulas, retryFormulas, setFormulaHooks } from "../../shared/src/render";
import { onConnectivity, setOffline } from "./api";
import { scriptLost } from "./lazy";

setFormulaHooks({
  network: true,
  failed: () => void scriptLost(true),
  arrived: () => setOffline(false),
});
onConnectivity((offline) => {
  if (!offline) retryFormulas();
});

export { preloadFormulas };
