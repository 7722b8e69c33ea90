// The centre computer's clock as seen from this device: the offset between
// the centre's serverTime and the local clock, so a phone whose clock is
// wrong still counts down to the centre's deadlines.

export class CentreClock {
  private offsetMs = 0;

  /** Takes the centre's time from a reply (health, heartbeat). */
  sync(serverTimeIso: string): void {
    const t = Date.parse(serverTimeIso);
    if (Number.isFinite(t)) this.offsetMs = t - Date.now();
  }

  /** The centre's current time in milliseconds since the epoch. */
  now(): number {
    return Date.now() + this.offsetMs;
  }
}

function two(n: number): string {
  return n < 10 ? "0" + n : String(n);
}

/** Seconds left as "H:MM:SS" from an hour up, else "M:SS"; never below 0:00. */
export function formatCountdown(sec: number): string {
  const total = Number.isFinite(sec) ? Math.max(0, Math.ceil(sec)) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}
