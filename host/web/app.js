// The page: one WebSocket to dorv-host, JSON-RPC 2.0 one message per frame.
// It subscribes to every topic, takes the host's snapshots once, then keeps
// its own bounded copies up to date from the notifications. window.dorvPage
// holds that state, for whoever wants to look at it from the console.
"use strict";

const token = new URLSearchParams(location.search).get("token") || "";
const resultCap = 1000;        // transcript entries kept on the page
const outputCap = 256 * 1024;  // output characters kept on the page
const pointCap = 600;          // points per statistics chart

const page = {
  watches: new Map(),  // index -> entry, as the host sends them
  charts: new Map(),   // watch name -> {plot, data}
  results: [],         // {number, text}
  heap: null,          // the latest heap groups
  heapChart: null,
  output: "",
  status: null,
  stopped: null,
  postmortem: null,    // what an error or trap nobody stopped for left
  replay: null,
  started: performance.now(),
  firstReadMs: null,  // the agent's read time of the first sample shown
  onOpen: [],         // panels of other files: called once the snapshots are in
  onNotified: [],     // and with every notification
};
window.dorvPage = page;

const $ = (id) => document.getElementById(id);

function textOf(obj, key) {
  if (typeof obj[key] === "string") return obj[key];
  const b64 = obj[key + "_base64"];
  if (typeof b64 !== "string") return "";
  const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  return new TextDecoder("utf-8", { fatal: false }).decode(bytes);
}

// ---- the connection ---------------------------------------------------------

let socket = null;
let nextId = 1;
const pending = new Map();

function call(method, params = {}) {
  return new Promise((resolve, reject) => {
    if (!socket || socket.readyState !== WebSocket.OPEN) return reject(new Error("not connected"));
    const id = nextId++;
    pending.set(id, { resolve, reject });
    socket.send(JSON.stringify({ jsonrpc: "2.0", id, method, params }));
  });
}

function connect() {
  socket = new WebSocket(`ws://${location.host}/ws?token=${encodeURIComponent(token)}`);
  socket.onopen = async () => {
    setLink("live", "live");
    try {
      await call("subscribe", { topics: ["watches", "results", "heap", "output"] });
      const [status, watches, history, heap, output] = await Promise.all([
        call("status"), call("watch/get"), call("result/history"), call("heap/get"), call("output/get"),
      ]);
      showStatus(status);
      const stop = await call("stopped/get");
      if (stop.stop) showStopped(stop.stop);
      else if (stop.postmortem) showPostmortem(stop.postmortem);
      takeWatches(watches.watches || []);
      page.results = [];
      for (const r of history.results || []) addResult(r);
      if (!(history.results || []).length && status.result_number) addResult(await call("result/get"));
      showResults();
      takeHeap(heap);
      page.output = "";
      addOutput(textOf(output, "text"));
      for (const opened of page.onOpen) opened();
    } catch (e) {
      console.warn("dorv-host:", e.message);
    }
  };
  socket.onmessage = (event) => {
    let message;
    try { message = JSON.parse(event.data); } catch { return; }
    if (message.id !== undefined && message.id !== null && pending.has(message.id)) {
      const { resolve, reject } = pending.get(message.id);
      pending.delete(message.id);
      if (message.error) reject(new Error(message.error.message)); else resolve(message.result);
      return;
    }
    if (message.method) notified(message.method, message.params || {});
  };
  socket.onclose = () => {
    setLink("offline", "bad");
    for (const { reject } of pending.values()) reject(new Error("connection closed"));
    pending.clear();
  };
}

function setLink(text, kind) {
  const link = $("link");
  link.textContent = text;
  link.className = "badge " + kind;
}

function notified(method, params) {
  for (const listener of page.onNotified) listener(method, params);
  switch (method) {
    case "watch/changed": takeWatches(params.watches || []); break;
    case "result/new": addResult(params); showResults(); break;
    case "heap/groups": takeHeap(params); break;
    case "output": addOutput(textOf(params, "text")); break;
    case "trap":
      showState("trapped: " + textOf(params, "name"), "bad");
      if (params.watches) takeWatches(params.watches);
      showPostmortem(Object.assign({ reason: "trap" }, params));
      break;
    case "postmortem": showPostmortem(params); if (params.watches) takeWatches(params.watches); break;
    case "exited": showExit(params); break;
    case "stopped": showStopped(params); break;
    case "resumed": hideStopped(); showState("running", "live"); break;
    case "page/hello": takeHello(params); break;
    case "replay/clock": showClock(params); break;
  }
}

// ---- status -------------------------------------------------------------------

function showStatus(status) {
  page.status = status;
  const program = status.program || {};
  $("program").textContent = (program.argv || []).join(" ") + (program.pid ? `  (pid ${program.pid})` : "");
  if (program.state === "running") showState("running", "live");
  else if (program.state === "trapped") {
    const code = program.code !== undefined ? `, status ${program.code}` : "";
    showState("trapped: " + textOf(program.trap || {}, "name") + code, "bad");
  }
  else showState(`ended, status ${program.code}`, program.code ? "bad" : "");
}

function showState(text, kind) {
  const state = $("state");
  state.textContent = text;
  state.className = "badge " + (kind || "");
}

function showExit(params) {
  if (params.code === undefined) return;  // the agent's own word; the host's follows
  if (params.trapped) showState(`trapped: ${params.trap || ""}, status ${params.code}`, "bad");
  else showState(`ended, status ${params.code}`, params.code ? "bad" : "");
  if (params.watches) takeWatches(params.watches);
  if (params.result) { addResult(params.result); showResults(); }
  if (params.leaks) takeHeap(params.leaks);
  if (!page.postmortem) hideStopped();
}

// ---- watches and their statistics charts -------------------------------------

function takeWatches(list) {
  for (const entry of list) {
    if (entry.kind === "busy") continue;
    page.watches.set(entry.index, entry);
    if (entry.kind === "stats") addPoint(entry);
  }
  showWatches();
}

// Text watches as name and value; statistics watches as columns of their
// figures, the numbers as the program gathered them.
const statColumns = ["n", "min", "max", "last", "mean"];

function showWatches() {
  const rows = [...page.watches.values()].sort((a, b) => a.index - b.index);
  const texts = rows.filter((entry) => entry.kind !== "stats");
  const stats = rows.filter((entry) => entry.kind === "stats");
  // A value the program was writing on every read shows as last read whole.
  fillRows($("watches").tBodies[0], texts, (entry) => [textOf(entry, "text") + (entry.fresh === false ? "  (not fresh)" : "")]);
  fillRows($("stats").tBodies[0], stats, (entry) => statColumns.map((key) => figure(entry[key])));
  $("stats").hidden = stats.length === 0;
}

function fillRows(body, entries, cellsOf) {
  while (body.rows.length > entries.length) body.deleteRow(-1);
  entries.forEach((entry, k) => {
    const row = body.rows[k] || body.insertRow();
    const name = textOf(entry, "name");
    const texts = [name, ...cellsOf(entry)];
    while (row.cells.length < texts.length) row.insertCell();
    row.dataset.name = name;
    row.classList.toggle("stale", entry.fresh === false);
    texts.forEach((text, c) => { if (row.cells[c].textContent !== text) row.cells[c].textContent = text; });
  });
}

// null stands for inf and nan, which JSON has no number for.
function figure(x) { return typeof x === "number" ? String(x) : "-"; }

function seconds() { return (performance.now() - page.started) / 1000; }

// A point's time is when the agent read the sample, in seconds since the
// first sample the page saw, so that a slow or replayed delivery keeps its
// spacing; entries without that time fall back to the page's own clock.
function sampleSeconds(entry) {
  if (typeof entry.read_ms !== "number") return seconds();
  if (page.firstReadMs === null) page.firstReadMs = entry.read_ms;
  return (entry.read_ms - page.firstReadMs) / 1000;
}

function addPoint(entry) {
  const name = textOf(entry, "name");
  let chart = page.charts.get(name);
  if (!chart) {
    const box = document.createElement("div");
    box.className = "chart";
    box.dataset.name = name;
    const title = document.createElement("div");
    title.className = "title";
    title.textContent = name;
    box.append(title);
    $("charts").append(box);
    const data = [[], [], []];
    const plot = new uPlot({
      width: 300, height: 140, legend: { show: false },
      scales: { x: { time: false } },
      axes: [{ size: 24 }, { size: 40 }],
      series: [{}, { label: "last", stroke: "#2463c7" }, { label: "mean", stroke: "#d17c00", dash: [4, 3] }],
    }, data, box);
    chart = { plot, data, n: 0 };
    page.charts.set(name, chart);
  }
  if (typeof entry.last !== "number") return;
  const t = sampleSeconds(entry);
  const times = chart.data[0];
  if (times.length && t < times[times.length - 1]) return;  // an older reading than the one plotted
  times.push(t);
  chart.data[1].push(entry.last);
  chart.data[2].push(typeof entry.mean === "number" ? entry.mean : null);
  if (times.length > pointCap) chart.data.forEach((column) => column.shift());
  chart.n = entry.n;
  chart.plot.setData(chart.data);
}

$("reset").onclick = () => call("watch/reset").catch((e) => console.warn(e.message));
$("pause").onclick = () => call("pause").catch((e) => alert(e.message));
$("break-on").onchange = (event) => call("break/set", { unhandled: event.target.checked })
  .catch((e) => { event.target.checked = !event.target.checked; alert(e.message); });

// ---- results ------------------------------------------------------------------

function addResult(r) {
  if (!r || !r.number) return;
  const last = page.results[page.results.length - 1];
  if (last && last.number >= r.number) return;
  page.results.push({ number: r.number, text: textOf(r, "text") });
  if (page.results.length > resultCap) page.results.shift();
}

let resultsShown = 0;
function showResults() {
  const list = $("results");
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  if (page.results.length < resultsShown || list.children.length > resultCap) { list.textContent = ""; resultsShown = 0; }
  const firstNew = list.children.length ? Number(list.lastElementChild.value) : 0;
  for (const r of page.results) {
    if (r.number <= firstNew) continue;
    const item = document.createElement("li");
    item.value = r.number;
    item.textContent = r.text;
    list.append(item);
  }
  while (list.children.length > resultCap) list.firstElementChild.remove();
  resultsShown = page.results.length;
  $("results-count").textContent = page.results.length ? `latest #${page.results[page.results.length - 1].number}` : "";
  if (atEnd) list.scrollTop = list.scrollHeight;
}

// ---- heap ---------------------------------------------------------------------

function takeHeap(heap) {
  if (!heap || !Array.isArray(heap.groups)) return;
  page.heap = heap;
  const groups = heap.groups.map((g) => ({ type: textOf(g, "type"), count: g.count, bytes: g.bytes }));
  const body = $("heap").tBodies[0];
  body.textContent = "";
  for (const g of groups) {
    const row = body.insertRow();
    row.insertCell().textContent = g.type;
    row.insertCell().textContent = g.count;
    row.insertCell().textContent = g.bytes;
  }
  $("heap-total").textContent = `${heap.blocks || 0} blocks, ${heap.bytes || 0} bytes` + (heap.stale ? " (not read yet)" : "");
  const data = [groups.map((_, k) => k), groups.map((g) => g.bytes)];
  if (!page.heapChart) {
    page.heapChart = new uPlot({
      width: 420, height: 200, legend: { show: false },
      scales: { x: { time: false, range: (u, lo, hi) => [lo - 0.6, hi + 0.6] }, y: { range: (u, lo, hi) => [0, Math.max(hi, 1) * 1.1] } },
      axes: [
        { size: 30, splits: () => (page.heapTypes || []).map((_, k) => k), values: (u, splits) => splits.map((k) => (page.heapTypes || [])[k] || "") },
        { size: 50, label: "bytes" },
      ],
      series: [{}, { label: "bytes", fill: "#2463c7aa", stroke: "#2463c7", paths: uPlot.paths.bars({ size: [0.6, 80] }), points: { show: false } }],
    }, data, $("heap-chart"));
  }
  page.heapTypes = groups.map((g) => g.type);
  page.heapChart.setData(data);
}

// ---- output -------------------------------------------------------------------

function addOutput(text) {
  if (!text) return;
  const out = $("output");
  const atEnd = out.scrollTop + out.clientHeight >= out.scrollHeight - 4;
  page.output += text;
  if (page.output.length > outputCap) page.output = page.output.slice(page.output.length - outputCap);
  out.textContent = page.output;
  if (atEnd) out.scrollTop = out.scrollHeight;
}

// ---- stopped: the stack with its values and the restarts -----------------------
// "stopped" names the condition (its name, kind and text), the restarts
// innermost first ({index, name}) and the frames, innermost first, each
// with its slots as the agent described them (kind, text, word). A restart
// button answers with restart/choose; "resumed" ends the stop.

function showStopped(params) {
  page.stopped = params;
  $("stopped-label").textContent = "Stopped";
  $("stopped-panel").hidden = false;
  const condition = params.condition || {};
  $("stopped-what").textContent = textOf(condition, "name") || condition.kind || params.reason || "stopped";
  $("stopped-detail").textContent = textOf(condition, "text");
  showState(params.reason === "pause" ? "paused" : "stopped", "bad");
  const restarts = $("restarts");
  restarts.textContent = "";
  (params.restarts || []).forEach((r, k) => {
    const button = document.createElement("button");
    const index = r.index !== undefined ? r.index : k;
    button.textContent = `${index}: ${textOf(r, "name")}`;
    button.onclick = () => call("restart/choose", { index }).catch((e) => alert(e.message));
    restarts.append(button);
  });
  if (params.reason === "pause" || !(params.restarts || []).length) {
    const button = document.createElement("button");
    button.textContent = "continue";
    button.onclick = () => call("continue").catch((e) => alert(e.message));
    restarts.append(button);
  }
  showFrames(params.frames);
}

// The end of a program that nothing stopped: the error (or trap) it ended
// in and its stack as they were, with no restart to offer.
function showPostmortem(params) {
  page.postmortem = params;
  $("stopped-label").textContent = "Ended";
  $("stopped-panel").hidden = false;
  const condition = params.condition || {};
  $("stopped-what").textContent = params.reason === "trap" ? "trap " + textOf(params, "name") : textOf(condition, "name") || "error";
  $("stopped-detail").textContent = textOf(condition, "text");
  $("restarts").textContent = "";
  showFrames(params.frames);
}

function showFrames(list) {
  const frames = $("frames");
  frames.textContent = "";
  for (const f of list || []) {
    const item = document.createElement("li");
    item.value = (f.index || 0) + 1;
    item.textContent = `${textOf(f, "name") || "?"}  ${textOf(f, "loc")}`;
    const slots = document.createElement("div");
    slots.className = "slots";
    slots.textContent = (f.slots || []).map((s, k) =>
      `[${s.index !== undefined ? s.index : k}] ${textOf(s, "text") || s.word || ""}`).join("   ");
    item.append(slots);
    frames.append(item);
  }
}

function hideStopped() {
  page.stopped = null;
  $("stopped-panel").hidden = true;
}

// ---- replay -------------------------------------------------------------------

function takeHello(params) {
  if (!params.replay) return;
  page.replay = params;
  $("replay").hidden = false;
  $("replay-length").textContent = (params.length_ms / 1000).toFixed(1) + " s";
  $("replay-step").hidden = !params.stepped;
  $("replay-step").onclick = () => call("replay/step").catch((e) => console.warn(e.message));
}

function showClock(params) {
  page.replayClock = params.t_ms;
  $("replay-clock").textContent = (params.t_ms / 1000).toFixed(1) + " s";
}

connect();
