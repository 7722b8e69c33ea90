// The window's command bridge: window.vellix.invoke(cmd, args) is defined by
// the program before the page's own scripts run. A call resolves with the
// command's JSON result or rejects with the command's error text.

export interface VellixBridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
}

declare global {
  interface Window {
    vellix?: VellixBridge;
  }
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = window.vellix;
  if (!bridge) return Promise.reject("The desktop bridge is missing.");
  return bridge.invoke<T>(cmd, args);
}
