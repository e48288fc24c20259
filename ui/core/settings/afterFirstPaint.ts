/** Runs a task later; the returned function drops it if it has not started. */
export type WhenPainted = (task: () => void) => () => void;

/** Schedules a callback for the next frame, as requestAnimationFrame does. */
export type FrameRequest = (callback: () => void) => void;

// A page that is not shown gets no frames; its start-up work must still run.
const NO_FRAME_FALLBACK_MS = 1000;

/**
 * A gate that opens once the document has painted its first frame: the
 * second animation frame after the first call starts only after the first
 * frame was drawn. Work that the first screen does not show waits behind it,
 * so it cannot delay that frame. Once it is open, a task runs as soon as the
 * current script is done; tasks run in the order they were given.
 */
export function firstPaintGate(
  requestFrame: FrameRequest = pageFrames,
  fallbackMs: number = NO_FRAME_FALLBACK_MS,
): WhenPainted {
  let painted: Promise<void> | undefined;
  const opened = () =>
    (painted ??= new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, fallbackMs);
      requestFrame(() =>
        requestFrame(() => {
          clearTimeout(timer);
          resolve();
        }),
      );
    }));
  return (task) => {
    let dropped = false;
    void opened().then(() => {
      if (!dropped) task();
    });
    return () => {
      dropped = true;
    };
  };
}

// Without frames at all (no document), only the fallback opens the gate.
function pageFrames(callback: () => void): void {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(callback);
}

/** The page's one gate. */
export const afterFirstPaint: WhenPainted = firstPaintGate();
