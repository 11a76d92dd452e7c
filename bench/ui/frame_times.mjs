// Frame intervals of a page benchmark, read in runs of 60 frames (a slow machine's frames would
// outlast one script call's time limit), and their 95th percentile.
//
//   const gaps = await frameIntervals(session, FRAMES, 600, [true]);   // FRAMES gets (count, ...args)

export const p95 = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length * 0.95)];

export async function frameIntervals(session, script, frames, args = []) {
  const gaps = [];
  while (gaps.length < frames) {
    const run = await session.execute(script, [Math.min(60, frames - gaps.length), ...args]);
    if (run.error) throw new Error(run.error);
    gaps.push(...run);
  }
  return gaps;
}
