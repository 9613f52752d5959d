// The rules page: logs in, shows each configuration's rules over its frame,
// and creates, changes and deletes rules through the rule engine's
// operations. Coordinates are the device's normalized ones: x from -1 (left)
// to 1 (right), y from -1 (bottom) to 1 (top).
import { Device, SoapFault } from "./soap.js";
import * as R from "./rules.js";
import { DigestSession } from "./digest.js";

const W = 1600, H = 900;
const SVG = "http://www.w3.org/2000/svg";
const $ = (id) => document.getElementById(id);

const state = {
  device: new Device(),
  configs: [],
  token: "0",
  descriptions: [],
  limits: {},
  rules: [],
  draft: null,     // the rule being created or changed (a copy)
  creating: false,
  dragging: null,  // {index}
  active: new Set(), // rules whose property event says something is there
  snapshotUrl: null,
  canChange: false, // the user may change rules (learnt from the device)
  dirty: false,     // the draft differs from what the device holds
  pointsProblem: null, // why the typed points cannot be read, or null
  busy: false,      // a save or delete is under way
};

// How often the rule list is read again, for changes other clients make.
const REFRESH_MS = 5000;
// How often the snapshot is fetched again: it shows the objects the device
// sees where they are now (the device draws at most so many itself).
const SNAPSHOT_MS = 250;

export const toSvg = (p) => ({ X: (p.x + 1) / 2 * W, Y: (1 - p.y) / 2 * H });
export const fromSvg = (X, Y) => ({ x: Math.round((X / W * 2 - 1) * 1000) / 1000, y: Math.round((1 - Y / H * 2) * 1000) / 1000 });
const clamp = (v) => Math.max(-1, Math.min(1, v));

function el(name, attrs = {}, parent = null) {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (parent) parent.appendChild(e);
  return e;
}

function html(name, attrs = {}, text = null) {
  const e = document.createElement(name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text != null) e.textContent = text;
  return e;
}

function status(text, isError = false) {
  $("status").textContent = text;
  $("status").classList.toggle("error", isError);
}

function faultText(e, ruleName) {
  if (!(e instanceof SoapFault)) return String(e.message || e);
  const kinds = {
    NotAuthorized: "not allowed for this user",
    InvalidRule: "the device does not accept this rule",
    RuleAlreadyExistent: "a rule of this name exists already",
    RuleNotExistent: "the rule does not exist",
    TooManyRules: "the device holds no more rules",
    NoConfig: "the configuration does not exist",
    ConfigurationConflict: "the change conflicts with other rules",
  };
  const what = kinds[e.kind] || "refused";
  const why = [e.kind, e.reason].filter(Boolean).join(": ");
  return `${ruleName ? `Rule "${ruleName}": ` : ""}${what}${why ? ` (${why})` : ""}`;
}

// --- session ---------------------------------------------------------------------

async function login(event) {
  event.preventDefault();
  const button = $("login-button");
  if (button.disabled) return;
  const user = $("user").value.trim();
  const password = $("password").value;
  state.device.login(user, password);
  $("password").value = "";
  status("Logging in…");
  button.disabled = true;
  try {
    // Neither needs a login: the first signed request is the one that
    // tells whether the login holds (a refused one is answered slowly).
    await state.device.syncClock().catch(() => {});
    const services = await R.getServices(state.device).catch(() => ({}));
    state.configs = await R.getConfigurations(state.device, services);
    const select = $("config");
    select.replaceChildren(...state.configs.map((c) => html("option", { value: c.token }, c.name)));
    state.token = state.configs[0].token;
    await loadConfiguration();
    $("login").hidden = true;
    $("session").hidden = false;
    $("who").textContent = `Logged in as ${user}`;
    $("main").hidden = false;
    status("");
  } catch (e) {
    state.device.logout();
    status(e instanceof SoapFault && e.kind === "NotAuthorized" ? "Login refused: wrong user or password." : faultText(e), true);
  } finally {
    button.disabled = false;
  }
}

async function logout() {
  if (!(await mayDropDraft())) return;
  stopWatching();
  stopRefreshing();
  stopSnapshots();
  state.device.logout();
  state.rules = [];
  closeEditor();
  $("main").hidden = true;
  $("session").hidden = true;
  $("login").hidden = false;
  $("user").focus();
}

// --- loading ---------------------------------------------------------------------

async function loadConfiguration() {
  const config = state.configs.find((c) => c.token === state.token) || {};
  showSnapshot(config.snapshot);
  const [descriptions, limits, canChange] = await Promise.all([
    R.getSupportedRules(state.device, state.token),
    R.getRuleOptions(state.device, state.token).catch(() => ({})),
    R.mayChangeRules(state.device, state.token).catch(() => true), // else the device says no on saving
  ]);
  state.descriptions = descriptions;
  state.limits = limits;
  state.canChange = canChange;
  document.body.classList.toggle("read-only", !canChange);
  $("create").hidden = !canChange;
  $("new-type").replaceChildren(...descriptions.map((d) => html("option", { value: d.type }, d.label)));
  await loadRules();
  startWatching();
  startRefreshing();
}

// The configuration's snapshot as the frame's background (the grid stays
// when there is none or it cannot be had), fetched again every SNAPSHOT_MS
// while the page is in view, so that the objects that set the rules off
// are seen moving. The last image's ETag goes with each fetch: an image
// that did not change comes back as 304, without its bytes. Each new image
// is decoded before it replaces the last one (no flicker); a refused or
// failed fetch ends the round, the last image stays.
let snapshots = 0; // the latest start; a round of an older one ends its loop
function showSnapshot(path) {
  const mine = ++snapshots;
  const snap = $("snapshot");
  snap.setAttribute("hidden", ""); // an SVG element: no hidden property
  if (state.snapshotUrl) URL.revokeObjectURL(state.snapshotUrl);
  state.snapshotUrl = null;
  if (!path) return;
  const session = new DigestSession(state.device.user, state.device.password);
  let etag = null;
  const again = async () => {
    if (mine !== snapshots) return;
    if (document.hidden) { setTimeout(again, SNAPSHOT_MS); return; }
    const started = performance.now();
    const next = () => setTimeout(again, Math.max(0, SNAPSHOT_MS - (performance.now() - started)));
    try {
      const r = await session.get(path, etag && state.snapshotUrl ? { "If-None-Match": etag } : {});
      if (r.status === 304) { next(); return; } // unchanged: the image shown stays
      if (!r.ok || !/^image\//.test(r.headers.get("Content-Type") || "")) return;
      etag = r.headers.get("ETag");
      const url = URL.createObjectURL(await r.blob());
      const image = new Image();
      image.src = url;
      await image.decode();
      if (mine !== snapshots) { URL.revokeObjectURL(url); return; }
      if (state.snapshotUrl) URL.revokeObjectURL(state.snapshotUrl);
      state.snapshotUrl = url;
      snap.setAttribute("href", url);
      snap.removeAttribute("hidden");
    } catch { return; /* the last image stays */ }
    next();
  };
  again();
}

function stopSnapshots() {
  snapshots++;
}

async function loadRules() {
  const token = state.token;
  const rules = await R.getRules(state.device, token);
  if (token !== state.token) return; // another configuration was chosen meanwhile
  state.rules = rules;
  render();
}

// The rule list read again now and then, so that rules other clients
// create, change or delete show without a reload (the draft stays as it is).
let refreshTimer = null;
let refreshes = 0; // the latest start; a round of an older one ends its loop
function startRefreshing() {
  stopRefreshing();
  const mine = refreshes;
  const again = async () => {
    if (!state.busy && !document.hidden) await loadRules().catch(() => {});
    if (mine === refreshes) refreshTimer = setTimeout(again, REFRESH_MS);
  };
  refreshTimer = setTimeout(again, REFRESH_MS);
}

function stopRefreshing() {
  refreshes++;
  clearTimeout(refreshTimer);
  refreshTimer = null;
}

// --- drawing -----------------------------------------------------------------------

function limitsOf(rule, element) {
  const l = state.limits[`${rule.type}/${element.name}`];
  const fallback = element.kind === "polyline" ? { min: 2, max: Infinity } : { min: 3, max: Infinity };
  return l || fallback;
}

// The frame's units per CSS pixel as drawn now.
function unitsPerPixel() {
  const width = $("frame").getBoundingClientRect().width;
  return width > 0 ? W / width : 1;
}

// Each shape drawn three times: a dark and a light outline under the
// coloured line, so one of them stands out against any frame.
function outlined(name, attrs, g) {
  for (const o of ["dark", "light"]) el(name, { ...attrs, class: `outline ${o}` }, g);
  return el(name, attrs, g);
}

function drawRule(rule, layer, editing) {
  const g = el("g", { "data-rule": rule.name, class: `rule ${rule.qname.local}${editing ? " editing" : ""}` }, layer);
  const active = state.active.has(rule.name);
  g.classList.toggle("active", active);
  el("title", {}, g).textContent = `${rule.name}: ${rule.label}`;
  for (const e of rule.elements) {
    if (!e.kind) continue;
    const pts = e.points.map(toSvg);
    const text = pts.map((p) => `${p.X},${p.Y}`).join(" ");
    if (e.kind === "polyline") {
      outlined("polyline", { points: text, class: "shape line" }, g);
      drawDirection(g, e.points, R.simpleValue(rule, "Direction") || "Any");
    } else if (pts.length) {
      outlined(editing && state.creating && pts.length < 3 ? "polyline" : "polygon", { points: text, class: "shape area" }, g);
    }
    if (pts.length) {
      const label = el("text", { x: pts[0].X + 12, y: pts[0].Y - 12, class: "label" }, g);
      label.textContent = rule.name;
      el("tspan", { class: "state" }, label).textContent = active ? " (active)" : "";
    }
    if (editing && state.canChange) {
      // At least 26 CSS pixels across, however small the frame is drawn.
      const r = Math.max(14, 13 * unitsPerPixel());
      pts.forEach((p, i) => {
        const v = el("circle", { cx: p.X, cy: p.Y, r, class: "vertex", tabindex: "0", "data-rule": rule.name,
          "data-index": i, role: "button", "aria-label": `point ${i + 1} of ${rule.name}: ${e.points[i].x}, ${e.points[i].y}; arrow keys move it` }, g);
        v.addEventListener("pointerdown", (ev) => startDrag(ev, e, i));
        v.addEventListener("keydown", (ev) => nudge(ev, e, i));
      });
    }
  }
  const cells = R.simpleValue(rule, "ActiveCells");
  if (rule.qname.local === "CellMotionDetector" || cells != null) drawCells(g, R.decodeCells(cells), rule, editing);
  return g;
}

function drawDirection(g, points, direction) {
  // At each segment's middle, arrows to the side(s) a crossing is reported on.
  for (let i = 0; i + 1 < points.length; i++) {
    const a = points[i], b = points[i + 1];
    const mid = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
    const A = toSvg(a), B = toSvg(b), M = toSvg(mid);
    const dx = B.X - A.X, dy = B.Y - A.Y, len = Math.hypot(dx, dy) || 1;
    // Left of the direction a->b in the picture (y pointing down).
    const left = { X: dy / len, Y: -dx / len };
    const sides = direction === "Left" ? [1] : direction === "Right" ? [-1] : [1, -1];
    for (const s of sides)
      outlined("line", { x1: M.X, y1: M.Y, x2: M.X + s * left.X * 50, y2: M.Y + s * left.Y * 50, class: "direction", "marker-end": "url(#arrow)" }, g);
  }
}

function drawCells(g, cells, rule, editing) {
  const cw = W / R.CELLS.columns, ch = H / R.CELLS.rows;
  const layer = el("g", { class: "cells" }, g);
  cells.forEach((on, c) => {
    if (!on) return;
    outlined("rect", { x: (c % R.CELLS.columns) * cw, y: Math.floor(c / R.CELLS.columns) * ch, width: cw, height: ch, class: "cell" }, layer);
  });
  if (!editing) {
    const first = cells.indexOf(true);
    if (first >= 0) {
      const t = el("text", { x: (first % R.CELLS.columns) * cw + 6, y: Math.floor(first / R.CELLS.columns) * ch + 30, class: "label" }, g);
      t.textContent = rule.name;
    }
  }
}

function render() {
  const shapes = $("shapes");
  shapes.replaceChildren();
  const editingName = state.draft && !state.creating ? state.draft.name : null;
  for (const rule of state.rules) if (rule.name !== editingName) drawRule(rule, shapes, false);
  $("draft").replaceChildren();
  if (state.draft) drawRule(state.draft, $("draft"), true);
  renderList();
}

function renderList() {
  const list = $("rules");
  list.replaceChildren(...state.rules.map((rule) => {
    const li = html("li", { "data-rule": rule.name });
    if (state.draft && !state.creating && state.draft.name === rule.name) li.classList.add("selected");
    li.classList.toggle("active", state.active.has(rule.name));
    const button = html("button", { type: "button", class: "rule-button" });
    button.append(html("strong", {}, rule.name), html("span", { class: "type" }, rule.label), html("span", { class: "words" }, R.describe(rule)),
      html("span", { class: "state" }, state.active.has(rule.name) ? "Active now" : ""));
    button.addEventListener("click", () => chooseRule(rule));
    li.append(button);
    return li;
  }));
  $("no-rules").hidden = state.rules.length > 0;
}

// --- pointer and keys on the frame ------------------------------------------------------

function svgPoint(ev) {
  const svg = $("frame");
  const p = svg.createSVGPoint();
  p.x = ev.clientX; p.y = ev.clientY;
  const q = p.matrixTransform(svg.getScreenCTM().inverse());
  return fromSvg(q.x, q.y);
}

function geometryOf(rule) {
  return rule.elements.find((e) => e.kind);
}

function frameClick(ev) {
  if (!state.draft || !state.canChange || state.dragging || ev.target.classList.contains("vertex")) return;
  const p = svgPoint(ev);
  const geometry = geometryOf(state.draft);
  if (geometry) {
    if (!state.creating) return; // changing: vertices are dragged
    const { max } = limitsOf(state.draft, geometry);
    if (geometry.points.length >= max) { hint(`At most ${max} points.`); return; }
    geometry.points.push({ x: clamp(p.x), y: clamp(p.y) });
    state.pointsProblem = null; // the points box is written anew from the points
  } else if (state.draft.simple.some((s) => s.name === "ActiveCells")) {
    const item = state.draft.simple.find((s) => s.name === "ActiveCells");
    const cells = R.decodeCells(item.value);
    const col = Math.min(R.CELLS.columns - 1, Math.floor((p.x + 1) / 2 * R.CELLS.columns));
    const row = Math.min(R.CELLS.rows - 1, Math.floor((1 - p.y) / 2 * R.CELLS.rows));
    cells[row * R.CELLS.columns + col] = !cells[row * R.CELLS.columns + col];
    item.value = R.encodeCells(cells);
  }
  draftChanged();
}

function startDrag(ev, element, index) {
  ev.preventDefault();
  ev.stopPropagation();
  state.dragging = { element, index, moved: false };
  $("frame").setPointerCapture(ev.pointerId);
}

function dragMove(ev) {
  if (!state.dragging) return;
  const p = svgPoint(ev);
  state.dragging.element.points[state.dragging.index] = { x: clamp(p.x), y: clamp(p.y) };
  state.pointsProblem = null;
  state.dragging.moved = true;
  draftChanged(false);
}

function dragEnd(ev) {
  if (!state.dragging) return;
  $("frame").releasePointerCapture(ev.pointerId);
  const index = state.dragging.index;
  // A click follows the pointer's release: let it pass before taking clicks again.
  setTimeout(() => { state.dragging = null; }, 0);
  draftChanged();
  const v = $("draft").querySelector(`.vertex[data-index="${index}"]`);
  if (v) v.focus();
}

function nudge(ev, element, index) {
  const step = ev.shiftKey ? 0.1 : 0.01;
  const d = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, step], ArrowDown: [0, -step] }[ev.key];
  if (!d) return;
  ev.preventDefault();
  const p = element.points[index];
  element.points[index] = { x: Math.round(clamp(p.x + d[0]) * 1000) / 1000, y: Math.round(clamp(p.y + d[1]) * 1000) / 1000 };
  state.pointsProblem = null;
  draftChanged();
  const v = $("draft").querySelector(`.vertex[data-index="${index}"]`);
  if (v) v.focus();
}

function hint(text) {
  $("hint").textContent = text;
}

// --- the editor ----------------------------------------------------------------------

// Another rule chosen in the list: the draft is dropped only when the user agrees.
async function chooseRule(rule) {
  if (state.draft && !state.creating && state.draft.name === rule.name) return;
  if (await mayDropDraft()) openEditor(rule);
}

// True when there is no unsaved change, or the user agrees to drop it.
async function mayDropDraft() {
  if (!state.draft || !state.dirty) return true;
  return ask(`Drop the unsaved changes to "${state.draft.name}"?`, "Drop changes", "Keep editing");
}

function openEditor(rule, creating = false) {
  state.draft = structuredCloneRule(rule);
  state.creating = creating;
  state.dirty = false; // until the first change of the user's
  state.pointsProblem = null;
  $("editor").hidden = false;
  $("editor-title").textContent = creating ? `New rule "${rule.name}"` : `Rule "${rule.name}"`;
  $("editor").setAttribute("data-rule", rule.name);
  $("edit-type").textContent = rule.label;
  $("save").hidden = !state.canChange;
  $("delete").hidden = creating || !state.canChange;
  $("cancel").textContent = state.canChange ? "Cancel" : "Close";
  $("edit-error").hidden = true;
  $("edit-geometry").replaceChildren(); // the points box belongs to one draft
  buildParams();
  draftChanged(true, false);
  const geometry = geometryOf(state.draft);
  if (!state.canChange) {
    hint("This user may look at the rules but not change them.");
    $("cancel").focus({ preventScroll: true });
    $("editor").scrollIntoView({ block: "nearest" });
    return;
  }
  hint(creating
    ? geometry ? `Click the frame to place the points (${pointRange(geometry)}), or type them below; then save.`
      : "Click cells of the frame to switch them on or off; then save."
    : geometry ? "Drag a point (or focus it and use the arrow keys), then save." : "Click cells to switch them; then save.");
  $("save").focus({ preventScroll: true });
  $("editor").scrollIntoView({ block: "nearest" });
}

function pointRange(geometry) {
  const { min, max } = limitsOf(state.draft, geometry);
  return max === Infinity ? `at least ${min}` : `${min} to ${max}`;
}

function structuredCloneRule(rule) {
  return {
    ...rule,
    simple: rule.simple.map((s) => ({ ...s })),
    elements: rule.elements.map((e) => ({ ...e, points: e.points.map((p) => ({ ...p })) })),
  };
}

// Cancel, Escape: asks first when there are unsaved changes.
async function cancelEditor() {
  if (await mayDropDraft()) closeEditor();
}

function closeEditor() {
  state.draft = null;
  state.creating = false;
  state.dirty = false;
  state.pointsProblem = null;
  $("editor").hidden = true;
  $("editor").removeAttribute("data-rule");
  hint("Select a rule to change it, or create one.");
  render();
}

function buildParams() {
  const box = $("edit-params");
  box.replaceChildren();
  const description = state.descriptions.find((d) => d.type === state.draft.type);
  const names = new Set(state.draft.simple.map((s) => s.name));
  if (description) for (const d of description.simple) if (!names.has(d.name)) state.draft.simple.push({ name: d.name, value: "" });
  for (const item of state.draft.simple) {
    const label = html("label", {}, item.name === "ActiveCells" ? "ActiveCells (click cells on the frame, or Base64 here) " : `${item.name} `);
    let input;
    if (item.name === "Direction") {
      input = html("select", { name: item.name });
      for (const [v, t] of [["Any", "either way"], ["Left", "to the left"], ["Right", "to the right"]]) input.append(html("option", { value: v }, `crossing ${t}`));
      input.value = item.value || "Any";
    } else {
      input = html("input", { name: item.name, value: item.value || "", inputmode: /Delay|Count/.test(item.name) ? "numeric" : "text" });
    }
    if (!state.canChange) input.disabled = true;
    input.addEventListener("input", () => { item.value = input.value; draftChanged(); });
    input.addEventListener("change", () => { item.value = input.value; draftChanged(); });
    label.append(input);
    box.append(label);
  }
}

// The draft drawn and its fields filled again; edited: a change of the
// user's (the draft now differs from what the device holds).
function draftChanged(full = true, edited = true) {
  if (edited) state.dirty = true;
  const geometry = geometryOf(state.draft);
  // Cells switched by clicks show in their field too.
  const cells = state.draft.simple.find((s) => s.name === "ActiveCells");
  const cellsInput = $("edit-params").querySelector('input[name="ActiveCells"]');
  if (cells && cellsInput && document.activeElement !== cellsInput) cellsInput.value = cells.value || "";
  const box = $("edit-geometry");
  if (geometry && full) {
    let area = $("points");
    if (!area) {
      box.replaceChildren();
      const label = html("label", { for: "points" }, "Points (x y, one per line; -1 to 1, y up)");
      area = html("textarea", { id: "points", rows: "4", spellcheck: "false" });
      if (!state.canChange) area.readOnly = true;
      area.addEventListener("input", () => {
        // The draft of now: the box is made anew for each draft, but look it up all the same.
        const target = state.draft && geometryOf(state.draft);
        if (!target) return;
        const { points, problem } = R.parsePoints(area.value);
        target.points = points;
        state.pointsProblem = problem;
        state.dirty = true;
        render();
      });
      box.append(label, area);
    }
    // Written anew from the points, unless it holds a line that could not be read (kept for the user to mend).
    if (document.activeElement !== area && !state.pointsProblem) area.value = geometry.points.map((p) => `${p.x} ${p.y}`).join("\n");
  } else if (!geometry) {
    box.replaceChildren();
  }
  render();
}

async function save(event) {
  event.preventDefault();
  const rule = state.draft;
  if (!rule || !state.canChange || state.busy) return;
  // Checked here first: a shape the device cannot use is never sent.
  const problem = state.pointsProblem ||
    rule.elements.filter((e) => e.kind).map((e) => R.geometryProblem(e, limitsOf(rule, e))).find(Boolean);
  if (problem) {
    showError(`Rule "${rule.name}": ${problem}`);
    return;
  }
  $("save").disabled = true;
  state.busy = true;
  try {
    if (state.creating) await R.createRule(state.device, state.token, rule);
    else await R.modifyRule(state.device, state.token, rule);
    const name = rule.name;
    closeEditor();
    await loadRules();
    status(`Saved "${name}".`);
  } catch (e) {
    showError(faultText(e, rule.name)); // the draft stays as it is
  } finally {
    $("save").disabled = false;
    state.busy = false;
  }
}

function showError(text) {
  const box = $("edit-error");
  box.textContent = text;
  box.hidden = false;
}

// Asks a yes/no question in the page's dialog; true for yes.
let answer = null;
function ask(text, yes, no) {
  $("confirm-text").textContent = text;
  $("confirm-yes").textContent = yes;
  $("confirm-no").textContent = no;
  if (state.draft) $("confirm").setAttribute("data-rule", state.draft.name);
  if (!$("confirm").open) $("confirm").showModal();
  $("confirm-no").focus();
  if (answer) answer(false);
  return new Promise((resolve) => { answer = resolve; });
}

function closeConfirm(yes) {
  if ($("confirm").open) $("confirm").close();
  $("confirm").removeAttribute("data-rule");
  const a = answer;
  answer = null;
  if (a) a(yes);
}

async function askDelete() {
  const rule = state.draft;
  if (!rule || state.creating || !state.canChange) return;
  if (await ask(`Delete the rule "${rule.name}"?`, "Delete", "Keep it")) await deleteDraft();
}

async function deleteDraft() {
  const rule = state.draft;
  if (!rule) return;
  state.busy = true;
  try {
    await R.deleteRule(state.device, state.token, rule.name);
    closeEditor();
    await loadRules();
    status(`Deleted "${rule.name}".`);
  } catch (e) {
    showError(faultText(e, rule.name));
  } finally {
    state.busy = false;
  }
}

async function startCreate(event) {
  event.preventDefault();
  const description = state.descriptions.find((d) => d.type === $("new-type").value);
  const name = $("new-name").value.trim();
  if (!description) return;
  if (!name) { status("Give the new rule a name (spaces alone are none).", true); $("new-name").focus(); return; }
  if (state.rules.some((r) => r.name === name)) { status(`A rule named "${name}" exists already.`, true); return; }
  if (!(await mayDropDraft())) return;
  status("");
  openEditor(R.newRule(description, name), true);
}

// --- events (filled in by watch.js when the device has an event service) ----------------

let watcher = null;
let generation = 0; // the latest start; an older one that finishes late stops itself
async function startWatching() {
  stopWatching();
  const mine = ++generation;
  let w = null;
  try {
    const { Watcher } = await import("./watch.js");
    w = new Watcher(state.device, state.token, {
      fired: (name, active, text, time) => flash(name, active, text, time),
      holds: (name) => state.rules.some((r) => r.name === name),
    });
    const started = await w.start();
    if (mine !== generation) { w.stop(); return; }
    if (started) { watcher = w; $("events-section").hidden = false; }
  } catch {
    if (w) w.stop();
  }
}

function stopWatching() {
  generation++;
  if (watcher) watcher.stop();
  watcher = null;
  state.active.clear();
  $("events").replaceChildren();
  $("events-section").hidden = true;
}

// An event of a rule: marks it (a moment for a plain event, while active for
// a property) and lists it with the time the device gave it.
function flash(name, active, text, time) {
  if (active !== null) {
    if (active) state.active.add(name); else state.active.delete(name);
  }
  for (const node of document.querySelectorAll(`#shapes [data-rule="${CSS.escape(name)}"], #rules [data-rule="${CSS.escape(name)}"]`)) {
    if (active === null) {
      node.classList.remove("fired");
      void node.getBoundingClientRect();
      node.classList.add("fired");
      setTimeout(() => node.classList.remove("fired"), 1200);
    } else {
      node.classList.toggle("active", active);
      const words = node.querySelector(".state");
      if (words) words.textContent = active ? (node.tagName === "LI" ? "Active now" : " (active)") : "";
    }
  }
  const list = $("events");
  const when = time && !Number.isNaN(Date.parse(time)) ? new Date(time) : null;
  const item = html("li", { "data-event-rule": name });
  if (when) item.append(html("time", { datetime: when.toISOString() }, when.toLocaleTimeString()), " ");
  item.append(`${name}: ${text}`);
  list.prepend(item);
  while (list.children.length > 20) list.lastChild.remove();
}

// --- wiring ---------------------------------------------------------------------------

function init() {
  $("login").addEventListener("submit", login);
  $("logout").addEventListener("click", logout);
  $("config").addEventListener("change", async () => {
    if (!(await mayDropDraft())) { $("config").value = state.token; return; }
    state.token = $("config").value;
    closeEditor();
    try { await loadConfiguration(); } catch (e) { status(faultText(e), true); }
  });
  $("reload").addEventListener("click", () => loadRules().catch((e) => status(faultText(e), true)));
  $("create-form").addEventListener("submit", startCreate);
  $("edit-form").addEventListener("submit", save);
  $("cancel").addEventListener("click", cancelEditor);
  $("delete").addEventListener("click", askDelete);
  $("confirm-yes").addEventListener("click", () => closeConfirm(true));
  $("confirm-no").addEventListener("click", () => closeConfirm(false));
  $("confirm").addEventListener("close", () => closeConfirm(false)); // Escape too
  window.addEventListener("beforeunload", (ev) => {
    if (state.draft && state.dirty) ev.preventDefault();
  });
  const frame = $("frame");
  frame.addEventListener("click", frameClick);
  frame.addEventListener("pointermove", dragMove);
  frame.addEventListener("pointerup", dragEnd);
  frame.addEventListener("pointercancel", dragEnd);
  document.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape" && state.draft && !$("confirm").open) cancelEditor();
  });
  document.body.setAttribute("data-ready", "true");
  $("user").focus();
}

init();
