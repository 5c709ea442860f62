// kestimage view: the page. Frames on the left; the steps of the profile,
// each a form built from kestimage.operations(), on the right; the preview
// follows each change of an option.
"use strict";

const token = new URLSearchParams(location.search).get("token") || "";
const page = {
  operations: {},
  frames: [],
  inputs: [],
  output: null,
  current: null,
  steps: [],
  timings: [],        // {operation, ms (change to picture shown), server_ms}
  previews: 0,        // previews shown so far
  busy: false,
  last: null,         // the last preview's reply
};
window.kestView = page;

const $ = (id) => document.getElementById(id);
const el = (tag, props = {}, ...children) => {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key.includes("-")) node.setAttribute(key, value);
    else node[key] = value;
  }
  for (const child of children) node.append(child);
  return node;
};
function url(path, params = {}) {
  const query = new URLSearchParams({...params, token});
  return `${path}?${query}`;
}
async function getJSON(path, params) {
  const reply = await fetch(url(path, params));
  return reply.json();
}
async function postJSON(path, body) {
  const reply = await fetch(url(path), {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)});
  const data = await reply.json().catch(() => ({error: `the server answered ${reply.status}`}));
  return data;
}
const dashed = (name) => name.replace(/_/g, "-");
const shownValue = (value) => value === null ? "none" : Array.isArray(value) ? value.join(",") : String(value);

// ---- option forms, from the descriptions

function sliderRange(option) {
  let low = option.low, high = option.high;
  if (!isFinite(high)) high = Math.max(10, 4 * (typeof option.default === "number" ? option.default : 1));
  if (option.above_low && low === 0) low = option.type === "integer" ? 1 : 0.05;
  const step = option.type === "integer" ? 1 : Math.max(0.001, +((high - low) / 200).toPrecision(1));
  return {low, high, step};
}

// One option's row; returns {node, value()} where value() is the JSON value.
function optionRow(option, initial, changed) {
  const row = el("div", {className: "option"});
  const id = `o-${Math.random().toString(36).slice(2)}`;
  row.append(el("label", {className: "name", htmlFor: id, textContent: option.name}),
             el("span", {className: "default", textContent: `default ${shownValue(option.default)}`}));
  const control = el("div", {className: "control"});
  let value;
  if (option.type === "flag") {
    const box = el("input", {type: "checkbox", id, checked: !!initial});
    box.addEventListener("change", changed);
    control.append(box, el("span", {textContent: "on"}));
    value = () => box.checked;
  } else if (option.type === "choice") {
    const menu = el("select", {id});
    if (!option.required && option.default === null) menu.append(el("option", {value: "", textContent: "(not set)"}));
    for (const word of option.words) menu.append(el("option", {value: word, textContent: word}));
    menu.value = initial === null ? (option.required ? option.words[0] : "") : initial;
    menu.addEventListener("change", changed);
    control.append(menu);
    value = () => menu.value === "" ? null : menu.value;
  } else {
    // Numbers, with a menu of the words the option also takes (auto, mean,
    // none) or "not set" for a setting that is not applied by default.
    const count = option.type === "numbers" ? option.count : 1;
    const {low, high, step} = sliderRange(option);
    const kinds = [...option.words];
    if (option.default === null && !option.words.includes("none")) kinds.push("not set");
    let kind = null;
    if (kinds.length) {
      kind = el("select", {"aria-label": `${option.name}: kind`});
      for (const word of kinds) kind.append(el("option", {value: word, textContent: word}));
      kind.append(el("option", {value: "#", textContent: "number"}));
      const isWord = typeof initial === "string" || initial === null;
      kind.value = isWord ? (initial === null ? (option.words.includes("none") ? "none" : "not set") : initial) : "#";
      control.append(kind);
    }
    // A setting that is not applied by default starts at the value its help
    // says keeps the picture ("1 keeps", "50 keeps"), else mid-range.
    const keeps = /([\d.]+(?:,[\d.]+)*) keeps/.exec(option.help);
    const neutral = keeps ? keeps[1].split(",").map(Number) : [];
    const start = Array.isArray(initial) ? initial : typeof initial === "number" ? [initial] :
      Array.from({length: count}, (_, i) => neutral[i] ?? neutral[0] ?? Math.min(high, Math.max(low, (low + high) / 2)));
    const sliders = [], numbers = [];
    const box = el("div", {style: "flex:1; display:flex; flex-direction:column; gap:2px"});
    for (let i = 0; i < count; ++i) {
      const slider = el("input", {type: "range", min: low, max: high, step, value: start[i], id: i ? "" : id});
      const number = el("input", {type: "number", min: option.low, step, value: start[i], "aria-label": option.name});
      if (isFinite(option.high)) number.max = option.high;
      slider.addEventListener("input", () => { number.value = slider.value; if (kind) kind.value = "#"; changed(); });
      number.addEventListener("change", () => { slider.value = number.value; if (kind) kind.value = "#"; changed(); });
      sliders.push(slider); numbers.push(number);
      box.append(el("div", {className: "control"}, slider, number));
    }
    control.append(box);
    if (kind) kind.addEventListener("change", changed);
    value = () => {
      if (kind && kind.value !== "#") return kind.value === "not set" ? null : kind.value;
      const read = numbers.map((n) => option.type === "integer" ? parseInt(n.value, 10) : parseFloat(n.value));
      return option.type === "numbers" ? read : read[0];
    };
    row.sliders = sliders;
  }
  row.append(control, el("div", {className: "help", textContent: option.help}));
  return {node: row, value, option};
}

function resourceRow(name, initial, changed) {
  const row = el("div", {className: "option"});
  const input = el("input", {type: "text", value: initial || "", placeholder: name === "gain" ? "gain.tiff (from kestimage calibrate)" : "optional"});
  input.addEventListener("change", changed);
  row.append(el("label", {className: "name", textContent: name === "gain" ? "gain map" : `${name} frame`}),
             el("div", {className: "control"}, input),
             el("div", {className: "help", textContent: "A file in the folders the page was started with"}));
  return {node: row, value: () => input.value.trim()};
}

function stepCard(step, index) {
  const described = page.operations[step.operation];
  const card = el("div", {className: "step-card"});
  const menu = el("select", {"aria-label": `step ${index + 1} operation`});
  for (const name of Object.keys(page.operations)) menu.append(el("option", {value: name, textContent: name}));
  menu.value = step.operation;
  menu.addEventListener("change", () => {
    page.steps[index] = {operation: menu.value, options: {}, resources: {}};
    drawSteps(); preview();
  });
  const remove = el("button", {type: "button", textContent: "remove", title: "Remove this step"});
  remove.disabled = page.steps.length === 1;
  remove.addEventListener("click", () => { page.steps.splice(index, 1); drawSteps(); preview(); });
  card.append(el("div", {className: "step-head"}, el("span", {textContent: `${index + 1}.`}), menu, remove),
              el("div", {className: "step-summary", textContent: described.summary}));
  step.rows = [];
  const changed = () => { read(); preview(); };
  for (const option of described.options) {
    const initial = option.name in step.options ? step.options[option.name] : option.default;
    const row = optionRow(option, initial, changed);
    step.rows.push(row);
    card.append(row.node);
  }
  step.resourceRows = {};
  for (const name of described.resources) {
    const row = resourceRow(name, step.resources[name], changed);
    step.resourceRows[name] = row;
    card.append(row.node);
  }
  card.dataset.operation = step.operation;
  return card;
}

function drawSteps() {
  const holder = $("steps");
  holder.replaceChildren(...page.steps.map(stepCard));
  read();
}

// The form's values into the steps.
function read() {
  for (const step of page.steps) {
    step.options = {};
    for (const row of step.rows || []) step.options[row.option.name] = row.value();
    step.resources = {};
    for (const [name, row] of Object.entries(step.resourceRows || {})) if (row.value()) step.resources[name] = row.value();
  }
  $("command").value = command();
}

function profileSteps() {
  return page.steps.map((s) => {
    const step = {operation: s.operation, options: {...s.options}};
    if (Object.keys(s.resources).length) step.resources = {...s.resources};
    return step;
  });
}

// ---- the command line the tool takes

const quote = (word) => /^[\w@%+=:,./-]+$/.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`;

function command() {
  if (!page.steps.length) return "";
  const inputs = page.inputs.map(quote).join(" ");
  const output = quote(page.output || "OUTPUT");
  if (page.steps.length > 1) {
    const name = $("profile-name").value || "profile.json";
    return `kestimage run --profile ${quote((page.output ? page.output.replace(/\/+$/, "") + "/" : "") + name)} ${inputs} -o ${output}`;
  }
  const step = page.steps[0];
  const described = page.operations[step.operation];
  const flags = [];
  for (const option of described.options) {
    const value = step.options[option.name];
    if (JSON.stringify(value) === JSON.stringify(option.default)) continue;
    if (option.type === "flag") flags.push(`--${option.default === true ? "no-" : ""}${dashed(option.name)}`);
    else if (option.flag_per_choice) flags.push(`--${dashed(value)}`);
    else if (value !== null) flags.push(`--${dashed(option.name)} ${quote(shownValue(value))}`);
  }
  const first = step.operation === "apply_gain" ? `${quote(step.resources.gain || "GAIN.tiff")} ` : "";
  const dark = step.resources.dark ? ` --dark ${quote(step.resources.dark)}` : "";
  return `kestimage ${dashed(step.operation)} ${first}${inputs} -o ${output}${flags.length ? " " + flags.join(" ") : ""}${dark}`;
}

// ---- frames

function drawFrames() {
  const holder = $("frames");
  holder.replaceChildren();
  for (const frame of page.frames) {
    const image = el("img", {alt: frame.name});
    const tile = el("button", {type: "button", className: "thumb", title: frame.shown},
                    image, el("div", {className: "name", textContent: frame.name}));
    tile.dataset.path = frame.path;
    tile.addEventListener("click", () => choose(frame.path));
    holder.append(tile);
    fetch(url("/api/thumbnail", {path: frame.path})).then(async (reply) => {
      if (reply.ok) { image.src = URL.createObjectURL(await reply.blob()); return; }
      const data = await reply.json().catch(() => ({error: `error ${reply.status}`}));
      frame.reason = data.error;
      image.remove();
      tile.append(el("div", {className: "reason", textContent: data.error}));
    });
  }
}

function choose(path) {
  page.current = path;
  for (const tile of document.querySelectorAll(".thumb")) tile.classList.toggle("chosen", tile.dataset.path === path);
  const frame = page.frames.find((f) => f.path === path);
  $("frame-name").textContent = frame ? frame.shown : path;
  $("before").removeAttribute("src");
  $("after").removeAttribute("src");
  preview();
}

function stageWidth() {
  if ($("full").checked) return 0;
  const stage = $("stage");
  const room = $("viewer").clientWidth - 24;
  const width = stage.classList.contains("side") ? room / 2 : room;
  return Math.max(64, Math.round(width * (window.devicePixelRatio || 1)));
}

// ---- the preview: the latest change wins, one request at a time

let pending = null;
function preview() {
  if (!page.current) return;
  pending = {started: performance.now()};
  if (!page.busy) pump();
}

async function pump() {
  page.busy = true;
  try {
    while (pending) {
      const job = pending;
      pending = null;
      await showPreview(job);
    }
  } finally {
    page.busy = false;
  }
}

async function showPreview(job) {
  const width = stageWidth();
  const path = page.current;
  const steps = profileSteps();
  $("status").textContent = "working…";
  const beforeSrc = url("/api/frame", {path, width});
  const before = $("before");
  if (before.dataset.src !== beforeSrc) { before.dataset.src = beforeSrc; before.src = beforeSrc; }
  const reply = await postJSON("/api/preview", {path, steps, width});
  if (reply.error) {
    $("error").hidden = false;
    $("error").textContent = reply.error;
    $("after").removeAttribute("src");
    $("status").textContent = "";
    // Nothing of an earlier preview stays beside the reason.
    for (const id of ["hist-before", "hist-after"]) $(id).getContext("2d").clearRect(0, 0, 256, 110);
    drawGain(null);
    $("record").replaceChildren();
    page.last = reply;
    page.previews += 1;
    return;
  }
  $("error").hidden = true;
  const after = $("after");
  after.src = reply.image;
  await after.decode().catch(() => {});
  const ms = performance.now() - job.started;
  page.timings.push({operations: steps.map((s) => s.operation).join("+"), ms, server_ms: reply.server_ms,
                     width: reply.width, height: reply.height, shown_width: width});
  page.last = reply;
  page.previews += 1;
  $("status").textContent = `${reply.width} × ${reply.height} · ${Math.round(ms)} ms`;
  histogram($("hist-before"), reply.before);
  histogram($("hist-after"), reply.after);
  drawGain(reply.gain);
  drawRecord(reply);
}

const channelColours = {blue: "#4f8df5", green: "#5fd068", red: "#f2655b", grey: "#d0d0d0"};
function histogram(canvas, channels) {
  const context = canvas.getContext("2d");
  context.clearRect(0, 0, canvas.width, canvas.height);
  let top = 1;
  // Square roots, so that a large peak leaves the rest visible.
  for (const counts of Object.values(channels)) for (const c of counts) top = Math.max(top, Math.sqrt(c));
  context.globalCompositeOperation = "lighter";
  for (const [name, counts] of Object.entries(channels)) {
    context.strokeStyle = channelColours[name];
    context.beginPath();
    counts.forEach((c, i) => {
      const y = canvas.height - (Math.sqrt(c) / top) * (canvas.height - 2);
      if (i) context.lineTo(i + 0.5, y); else context.moveTo(0.5, y);
    });
    context.stroke();
  }
  context.globalCompositeOperation = "source-over";
}

function drawGain(gain) {
  $("gain").hidden = !gain;
  if (!gain) return;
  $("gain-image").src = gain.image;
  $("gain-bar").src = gain.bar;
  const digits = (v) => v.toFixed(v < 10 ? 2 : 1);
  $("gain-min").textContent = `×${digits(gain.min)}`;
  $("gain-mid").textContent = `×${digits((gain.min + gain.max) / 2)}`;
  $("gain-max").textContent = `×${digits(gain.max)}`;
  $("gain-note").textContent = gain.channels === 3 ? "(mean of the three channels)" : "";
}

function fieldText(value) {
  if (typeof value === "number") return Number.isInteger(value) ? String(value) : value.toFixed(3).replace(/0+$/, "").replace(/\.$/, "");
  if (Array.isArray(value)) return value.map(fieldText).join(" to ");
  if (value && typeof value === "object") return Object.entries(value).map(([k, v]) => `${k} ${fieldText(v)}`).join(", ");
  return String(value);
}

function drawRecord(reply) {
  const holder = $("record");
  holder.replaceChildren();
  reply.steps.forEach((step, i) => {
    const {operation, summary, options, ...fields} = step;
    const box = el("div", {className: "step"},
                   el("div", {className: "summary", textContent: `${i + 1}. ${operation}${summary ? ": " + summary : ""}`}));
    for (const [name, value] of Object.entries(fields)) box.append(el("div", {className: "field", textContent: `${name}: ${fieldText(value)}`}));
    holder.append(box);
  });
  for (const warning of reply.warnings || []) holder.append(el("div", {className: "warning", textContent: `warning: ${warning}`}));
}

// ---- profile, apply to all

async function saveProfile(force = false) {
  read();
  const name = $("profile-name").value.trim();
  const reply = await postJSON("/api/profile", {name, steps: profileSteps(), force});
  if (reply.exists) {
    if (confirm(`${reply.exists} exists. Replace it?`)) return saveProfile(true);
    return;
  }
  const holder = $("saved");
  if (reply.error) { holder.replaceChildren(el("span", {className: "bad", textContent: reply.error})); return; }
  const blob = new Blob([JSON.stringify(reply.profile, null, 2) + "\n"], {type: "application/json"});
  holder.replaceChildren(el("span", {textContent: `saved ${reply.saved} · `}),
                         el("a", {href: URL.createObjectURL(blob), download: name, textContent: "download"}));
  holder.dataset.saved = reply.saved;
}

async function applyToAll(force = false) {
  read();
  const summary = $("summary");
  const reply = await postJSON("/api/apply", {steps: profileSteps(), force});
  if (reply.exists) {
    if (confirm(`${reply.exists.length} outputs exist already (${reply.exists.slice(0, 5).join(", ")}${reply.exists.length > 5 ? ", …" : ""}). Replace them?`))
      return applyToAll(true);
    summary.textContent = "nothing written: the outputs exist";
    return;
  }
  if (reply.error) { summary.replaceChildren(el("span", {className: "bad", textContent: reply.error})); return; }
  const bar = $("progress");
  bar.hidden = false;
  bar.max = reply.total;
  bar.value = 0;
  summary.textContent = `0 of ${reply.total}`;
  for (;;) {
    await new Promise((done) => setTimeout(done, 250));
    const {job} = await getJSON("/api/apply");
    if (!job) break;
    bar.value = job.finished;
    summary.textContent = `${job.finished} of ${job.total}`;
    if (job.summary) { drawSummary(job.summary); break; }
  }
}

function drawSummary(result) {
  const summary = $("summary");
  if (result.error) { summary.replaceChildren(el("span", {className: "bad", textContent: result.error})); return; }
  summary.replaceChildren(el("div", {textContent: `${result.done} done, ${result.failed} failed, ${result.skipped} skipped in ${result.seconds} s → ${page.output}`}));
  for (const [file, reason] of Object.entries({...result.failed_files, ...result.skipped_files}))
    summary.append(el("div", {className: "bad", textContent: `${file}: ${reason}`}));
  summary.dataset.done = result.done;
}

// ---- the flat field of the frames (kestimage calibrate --estimate)

function estimateCommand(name) {
  const target = (page.output ? page.output.replace(/\/+$/, "") + "/" : "") + (name || "gain.tiff");
  const dark = $("estimate-dark").checked ? " --estimate-dark" : "";
  return `kestimage calibrate --estimate ${page.inputs.map(quote).join(" ")} -o ${quote(target)}${dark}`;
}

async function estimateField(force = false) {
  const holder = $("estimated");
  const name = $("gain-name").value.trim();
  holder.dataset.done = "";
  holder.replaceChildren(el("span", {textContent: `estimating from ${Math.min(page.frames.length, 64)} frames…`}));
  $("estimate").disabled = true;
  let reply;
  try {
    reply = await postJSON("/api/estimate", {save: !!page.output, name, estimate_dark: $("estimate-dark").checked, force});
  } finally {
    $("estimate").disabled = false;
  }
  if (reply.exists) {
    if (confirm(`${reply.exists} exists. Replace it?`)) return estimateField(true);
    holder.replaceChildren(el("span", {textContent: "nothing written: the map exists"}));
    holder.dataset.done = "1";
    return;
  }
  holder.replaceChildren();
  if (reply.gain) {
    const digits = (v) => v.toFixed(v < 10 ? 2 : 1);
    holder.append(el("img", {src: reply.gain.image, alt: "estimated gain map in false colour", className: "estimate-map"}),
                  el("div", {textContent: `gains ×${digits(reply.gain.min)} to ×${digits(reply.gain.max)}, from ${reply.frames} of ${reply.of} frames; ` +
                                          `the field explains ${Math.round(100 * reply.explained)} % of their variance`}));
    if (reply.offset !== null) holder.append(el("div", {textContent: `dark offset ${reply.offset.toFixed(1)}`}));
    for (const [file, reason] of Object.entries(reply.left_out || {})) holder.append(el("div", {className: "bad", textContent: `left out ${file}: ${reason}`}));
    for (const warning of reply.warnings || []) holder.append(el("div", {className: "warning", textContent: `warning: ${warning}`}));
    holder.append(el("div", {className: "help", textContent: estimateCommand(name)}));
  }
  if (reply.error) holder.append(el("div", {className: "bad", textContent: reply.error}));
  if (!page.output && reply.gain) holder.append(el("div", {className: "help", textContent: "start the page with -o OUTPUT to save the map and try it on the frames"}));
  if (reply.saved) {
    // The map corrects the frames first: an apply_gain step at the top (the
    // one there already, if any, takes the new map).
    const resources = {gain: reply.saved};
    if (reply.saved_dark) resources.dark = reply.saved_dark;
    const existing = page.steps.findIndex((s) => s.operation === "apply_gain");
    if (existing >= 0) page.steps[existing].resources = resources;
    else page.steps.unshift({operation: "apply_gain", options: {}, resources});
    holder.dataset.saved = reply.saved;
    drawSteps();
    preview();
  }
  holder.dataset.done = "1";
}

// ---- start

async function start() {
  const state = await getJSON("/api/state");
  for (const operation of state.operations) page.operations[operation.name] = operation;
  page.frames = state.frames;
  page.inputs = state.inputs;
  page.output = state.output;
  $("where").textContent = `${state.frames.length} frames · outputs to ${state.output || "(none: start with -o OUTPUT)"}`;
  $("save").disabled = $("apply").disabled = !state.output;
  page.steps = [{operation: state.operations[0].name, options: {}, resources: {}}];
  drawSteps();
  drawFrames();
  $("add-step").addEventListener("click", () => {
    page.steps.push({operation: "smooth" in page.operations ? "smooth" : state.operations[0].name, options: {}, resources: {}});
    drawSteps(); preview();
  });
  $("split").addEventListener("input", (e) => $("stage").style.setProperty("--split", `${e.target.value}%`));
  for (const radio of document.querySelectorAll("input[name=mode]"))
    radio.addEventListener("change", () => { $("stage").className = radio.value + ($("full").checked ? " full" : ""); preview(); });
  $("full").addEventListener("change", () => { $("stage").classList.toggle("full", $("full").checked); preview(); });
  $("copy").addEventListener("click", async () => {
    read();
    const text = $("command").value;
    try { await navigator.clipboard.writeText(text); $("copy").textContent = "Copied"; }
    catch { $("command").select(); document.execCommand("copy"); }
    setTimeout(() => { $("copy").textContent = "Copy as command"; }, 1500);
  });
  $("profile-name").addEventListener("input", read);
  $("save").addEventListener("click", () => saveProfile());
  $("apply").addEventListener("click", () => applyToAll());
  $("estimate").addEventListener("click", () => estimateField());
  if (state.frames.length) choose(state.frames[0].path);
  page.ready = true;
}

start();
