// Formulas on the learner's screens (imported by the screens that show
// them, before they draw any): the renderer's files come over the network,
// so the formulas waiting for them say they are loading, and they are
// drawn as soon as the files come. A file that failed says nothing of the
// centre by itself (a large file may time out on a busy network while
// every answer is saved): the centre is asked for its page, and only when
// that gets no reply does the offline banner show. The files are asked for
// again a few seconds later, and at once when the centre answers again.

import { preloadFormulas, retryFormulas, setFormulaHooks } from "../../shared/src/render";
import { onConnectivity, setOffline } from "./api";
import { scriptLost } from "./lazy";

setFormulaHooks({
  network: true,
  failed: () => void scriptLost(),
  arrived: () => setOffline(false),
});
onConnectivity((offline) => {
  if (!offline) retryFormulas();
});

export { preloadFormulas };
