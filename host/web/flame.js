// The page's profile panel: a flame graph (d3-flame-graph) of the host's
// profile, the sample counts and a reset. The program is sampled only
// while the panel's box is ticked (the page then follows the topic
// "profile"); a replay has it ticked from the start, since a recorded run
// costs nobody anything. While following, the panel reads profile/get once
// a second and draws the whole profile again, so that a page never holds
// more than the host's one copy.
"use strict";

const flame = {
  following: false,
  timer: null,
  chart: null,
  tree: null,     // the tree last drawn: {name, value, children}
  profile: null,  // the host's profile last read
};
window.dorvFlame = flame;

// Stacks (outermost first, with counts) as the nested totals a flame graph draws.
function flameTree(stacks) {
  const root = { name: "all", value: 0, children: [] };
  for (const { frames, count } of stacks) {
    root.value += count;
    let node = root;
    for (const name of frames) {
      let child = node.children.find((c) => c.name === name);
      if (!child) {
        child = { name, value: 0, children: [] };
        node.children.push(child);
      }
      child.value += count;
      node = child;
    }
  }
  return root;
}

function flameDraw(profile) {
  flame.profile = profile;
  const stacks = Array.isArray(profile.stacks) ? profile.stacks : [];
  const kept = profile.kept || 0, samples = profile.samples || 0, dropped = profile.dropped || 0;
  const span = ((profile.span_ms || 0) / 1000).toFixed(1);
  $("flame-counts").textContent = samples
    ? `${samples} samples in ${span} s at ${profile.rate_hz} Hz: ${kept} kept, ${dropped} dropped`
    : "no samples";
  flame.tree = flameTree(stacks);
  const box = $("flame");
  box.textContent = "";
  if (!stacks.length || typeof flamegraph === "undefined") return;
  flame.chart = flamegraph.default()
    .width(Math.max(box.clientWidth, 320))
    .cellHeight(18)
    .transitionDuration(0)
    .minFrameSize(1)
    .sort(true)
    .title("");
  d3.select(box).datum(flame.tree).call(flame.chart);
}

async function flameRead() {
  try {
    flameDraw(await call("profile/get"));
  } catch (e) {
    console.warn("dorv-host:", e.message);
  }
}

async function flameFollow(on) {
  flame.following = on;
  $("flame-on").checked = on;
  clearInterval(flame.timer);
  flame.timer = null;
  try {
    await call(on ? "subscribe" : "unsubscribe", { topics: ["profile"] });
  } catch (e) {
    console.warn("dorv-host:", e.message);
  }
  await flameRead();
  if (on) flame.timer = setInterval(flameRead, 1000);
}

function flameNotified(method) {
  if (method === "profile/reset") flameRead();
  if (method === "page/hello" && page.replay) flameFollow(true);
}

function flameStart() {
  $("flame-on").addEventListener("change", (e) => flameFollow(e.target.checked));
  $("flame-reset").addEventListener("click", async () => {
    try {
      await call("profile/reset");
    } catch (e) {
      console.warn("dorv-host:", e.message);
    }
    await flameRead();
  });
  page.onOpen.push(() => flameFollow(flame.following));
  page.onNotified.push(flameNotified);
}

flameStart();
