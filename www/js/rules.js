// Rules as the page handles them: read from the rule engine's XML, described
// in words, changed, and written back as the XML the device takes.
import { NS, children, child, escapeXml, resolveQName, ANALYTICS_PATH, DEVICE_PATH } from "./soap.js";
import { fromBase64, toBase64 } from "./sha1.js";

// The cell layout of the cell motion detector: columns x rows of equal cells,
// cell 0 at the top left, row by row.
export const CELLS = { columns: 22, rows: 18 };

const round = (v) => Math.round(v * 1000) / 1000;

// Motion regions are given in the pixels of the video source's Bounds (the
// region options say which: parseOptions); the page draws every shape in
// normalized coordinates (-1..1, y up).
let regionBounds = { x: 0, y: 0, width: 1280, height: 720 };
const fromBounds = (p) => ({
  x: (2 * (p.x - regionBounds.x)) / regionBounds.width - 1,
  y: 1 - (2 * (p.y - regionBounds.y)) / regionBounds.height,
});
const toBounds = (p) => ({
  x: regionBounds.x + ((p.x + 1) / 2) * regionBounds.width,
  y: regionBounds.y + ((1 - p.y) / 2) * regionBounds.height,
});

// The geometry kind of an element item type, or null.
export function geometryKind(qname) {
  if (!qname) return null;
  if (qname.ns === NS.tt && qname.local === "Polyline") return "polyline";
  if (qname.ns === NS.tt && qname.local === "Polygon") return "polygon";
  if (qname.ns === NS.axt && qname.local === "MotionRegionConfig") return "region";
  return null;
}

function pointsOf(el) {
  return children(el, NS.tt, "Point").map((p) => ({ x: Number(p.getAttribute("x")), y: Number(p.getAttribute("y")) }));
}

function pointsXml(points) {
  return points.map((p) => `<tt:Point x="${round(p.x)}" y="${round(p.y)}"/>`).join("");
}

// --- reading -----------------------------------------------------------------

export function parseDescription(el) {
  const qn = resolveQName(el, el.getAttribute("Name"));
  const params = child(el, NS.tt, "Parameters");
  const simple = children(params, NS.tt, "SimpleItemDescription").map((d) => ({
    name: d.getAttribute("Name"), type: resolveQName(d, d.getAttribute("Type")),
  }));
  const elements = children(params, NS.tt, "ElementItemDescription").map((d) => ({
    name: d.getAttribute("Name"), type: resolveQName(d, d.getAttribute("Type")),
  }));
  return {
    type: `tt:${qn.local}`, qname: qn, label: labelOf(qn.local), simple, elements,
    maxInstances: Number(el.getAttribute("maxInstances")) || null,
  };
}

// Point limits per rule type and element item: {"tt:LineDetector/Segments": {min, max}}.
export function parseOptions(records) {
  const limits = {};
  for (const r of records) {
    const type = resolveQName(r, r.getAttribute("RuleType"));
    const key = `tt:${type.local}/${r.getAttribute("Name")}`;
    const space = r.getElementsByTagNameNS(NS.tt, "IntRectangleRange")[0];
    if (space) {
      const max = (n) => Number((space.getElementsByTagNameNS(NS.tt, n)[0]?.getElementsByTagNameNS(NS.tt, "Max")[0] || {}).textContent);
      const b = { x: max("XRange"), y: max("YRange"), width: max("WidthRange"), height: max("HeightRange") };
      if (b.width > 0 && b.height > 0 && Number.isFinite(b.x) && Number.isFinite(b.y)) regionBounds = b;
    }
    const range = r.getElementsByTagNameNS(NS.tt, "IntRange")[0] ||
      r.getElementsByTagNameNS(NS.axt, "PolygonLimits")[0];
    if (!range) continue;
    const num = (n) => Number((range.getElementsByTagNameNS(NS.tt, n)[0] || {}).textContent);
    limits[key] = { min: num("Min") || 0, max: num("Max") || Infinity };
  }
  return limits;
}

export function parseRule(el) {
  const qn = resolveQName(el, el.getAttribute("Type"));
  const params = child(el, NS.tt, "Parameters");
  const simple = children(params, NS.tt, "SimpleItem").map((s) => ({ name: s.getAttribute("Name"), value: s.getAttribute("Value") }));
  const elements = children(params, NS.tt, "ElementItem").map((e) => {
    const content = e.firstElementChild;
    const kind = content ? geometryKind({ ns: content.namespaceURI, local: content.localName }) : null;
    let points = [];
    if (kind === "region") {
      const polygon = child(content, NS.tt, "Polygon");
      points = polygon ? pointsOf(polygon).map(fromBounds) : [];
    } else if (kind) {
      points = pointsOf(content);
    }
    return { name: e.getAttribute("Name"), kind, points, content };
  });
  return { name: el.getAttribute("Name"), type: `tt:${qn.local}`, qname: qn, label: labelOf(qn.local), simple, elements };
}

export function labelOf(local) {
  return {
    LineDetector: "Line detector", FieldDetector: "Field detector",
    CellMotionDetector: "Cell motion detector", MotionRegionDetector: "Motion region detector",
    LineCounting: "Line crossing counter",
  }[local] || local.replace(/([a-z])([A-Z])/g, "$1 $2");
}

export function simpleValue(rule, name) {
  const item = rule.simple.find((s) => s.name === name);
  return item ? item.value : null;
}

// --- cells ---------------------------------------------------------------------

export function decodeCells(text) {
  const total = CELLS.columns * CELLS.rows;
  const cells = new Array(total).fill(text == null);
  if (text == null) return cells;
  let packed;
  try { packed = fromBase64(text); } catch { return cells; }
  const bytes = [];
  for (let i = 0; i < packed.length;) {
    const h = packed[i] > 127 ? packed[i] - 256 : packed[i];
    i++;
    if (h >= 0) { for (let k = 0; k <= h && i < packed.length; k++) bytes.push(packed[i++]); }
    else if (h !== -128) { const b = packed[i++]; for (let k = 0; k < 1 - h; k++) bytes.push(b); }
  }
  for (let c = 0; c < total; c++) cells[c] = ((bytes[c >> 3] || 0) >> (7 - (c & 7)) & 1) === 1;
  return cells;
}

export function encodeCells(cells) {
  const bytes = new Uint8Array(Math.ceil(cells.length / 8));
  cells.forEach((on, c) => { if (on) bytes[c >> 3] |= 0x80 >> (c & 7); });
  const out = [];
  for (let i = 0; i < bytes.length; i += 128) {
    const chunk = bytes.slice(i, i + 128);
    out.push(chunk.length - 1, ...chunk);
  }
  return toBase64(Uint8Array.from(out));
}

// --- in words --------------------------------------------------------------------

export function describe(rule) {
  const words = [];
  for (const e of rule.elements) {
    if (e.kind === "polyline") words.push(`line of ${e.points.length} points`);
    else if (e.kind === "polygon") words.push(`area of ${e.points.length} corners`);
    else if (e.kind === "region") {
      const armed = e.content.getAttribute("Armed");
      words.push(e.points.length ? `region of ${e.points.length} corners` : "the whole image");
      if (armed != null) words.push(armed === "false" || armed === "0" ? "disarmed" : "armed");
    } else words.push(`${e.name}: ${e.content ? e.content.localName : "empty"}`);
  }
  for (const s of rule.simple) {
    if (s.name === "Direction") words.push({ Left: "reports objects crossing to its left", Right: "reports objects crossing to its right" }[s.value] || "reports crossings either way");
    else if (s.name === "ActiveCells") words.push(`${decodeCells(s.value).filter(Boolean).length} of ${CELLS.columns * CELLS.rows} cells active`);
    else if (s.name === "MinCount") words.push(`at least ${s.value} cells moving`);
    else if (s.name === "AlarmOnDelay") words.push(`alarm on after ${s.value} ms`);
    else if (s.name === "AlarmOffDelay") words.push(`alarm off after ${s.value} ms`);
    else if (s.name === "ReportTimeInterval") words.push(`count reported every ${s.value}`);
    else if (s.name === "ResetTime") words.push(`count reset at ${s.value}`);
    else if (s.name === "PassAllPolylines") words.push(s.value === "true" || s.value === "1" ? "counts objects that pass every line" : "counts each line passed");
    else words.push(`${s.name} ${s.value}`);
  }
  return words.join(", ") || "no parameters";
}

// --- checking ----------------------------------------------------------------------

// Why an element's points make no shape the device can use, in words, or null.
// limits: {min, max} points. Regions are checked against the video source's
// picture (regionBounds), the others against the frame (-1..1).
export function geometryProblem(element, limits) {
  const pts = element.points;
  const closed = element.kind !== "polyline";
  const n = pts.length;
  if (n < limits.min || n > limits.max) {
    const range = limits.max === Infinity ? `at least ${limits.min}` : `${limits.min} to ${limits.max}`;
    return `${element.name} needs ${range} points; it has ${n}.`;
  }
  for (let i = 0; i < n; i++) {
    const p = pts[i];
    if (!Number.isFinite(p.x) || !Number.isFinite(p.y) || Math.abs(p.x) > 1 || Math.abs(p.y) > 1) {
      if (element.kind === "region") {
        const b = toBounds(p), r = regionBounds;
        return `${element.name}: point ${i + 1} (${round(b.x)}, ${round(b.y)}) lies outside the picture ` +
          `(${r.x} to ${r.x + r.width} across, ${r.y} to ${r.y + r.height} down).`;
      }
      return `${element.name}: point ${i + 1} (${p.x}, ${p.y}) lies outside the frame (-1 to 1).`;
    }
  }
  const sides = closed ? n : n - 1;
  const end = (k) => [pts[k], pts[(k + 1) % n]];
  for (let k = 0; k < sides; k++) {
    const [a, b] = end(k);
    if (round(a.x) === round(b.x) && round(a.y) === round(b.y))
      return `${element.name}: ${closed ? "side" : "segment"} ${k + 1} has no length (points ${k + 1} and ${(k + 1) % n + 1} are the same).`;
  }
  if (closed) {
    // All corners on the line through the first and the one farthest from it.
    const far = pts.reduce((f, p) => (Math.hypot(p.x - pts[0].x, p.y - pts[0].y) > Math.hypot(f.x - pts[0].x, f.y - pts[0].y) ? p : f));
    if (pts.every((p) => Math.abs(cross(pts[0], far, p)) < 1e-6))
      return `${element.name}: its corners lie on one line; it has no area.`;
  }
  for (let i = 0; i < sides; i++)
    for (let j = i + 1; j < sides; j++) {
      const adjacent = j === i + 1 || (closed && i === 0 && j === sides - 1);
      if (adjacent) {
        // Neighbours share a corner o; they cross only by folding back onto each other.
        const [o, p, q] = j === i + 1 ? [end(j)[0], end(i)[0], end(j)[1]] : [end(i)[0], end(i)[1], end(j)[0]];
        if (Math.abs(cross(o, p, q)) < 1e-9 && dot(o, p, q) > 0)
          return `${element.name} crosses itself (${closed ? "sides" : "segments"} ${i + 1} and ${j + 1} overlap).`;
        continue;
      }
      if (segmentsMeet(...end(i), ...end(j)))
        return `${element.name} crosses itself (${closed ? "sides" : "segments"} ${i + 1} and ${j + 1}).`;
    }
  return null;
}

// (p - o) x (q - o) and (p - o) . (q - o).
const cross = (o, p, q) => (p.x - o.x) * (q.y - o.y) - (p.y - o.y) * (q.x - o.x);
const dot = (o, p, q) => (p.x - o.x) * (q.x - o.x) + (p.y - o.y) * (q.y - o.y);

// True when segments ab and cd have a point in common.
function segmentsMeet(a, b, c, d) {
  const d1 = cross(a, b, c), d2 = cross(a, b, d), d3 = cross(c, d, a), d4 = cross(c, d, b);
  if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return true;
  const on = (p, q, r) => Math.min(p.x, q.x) <= r.x && r.x <= Math.max(p.x, q.x) && Math.min(p.y, q.y) <= r.y && r.y <= Math.max(p.y, q.y);
  return (d1 === 0 && on(a, b, c)) || (d2 === 0 && on(a, b, d)) || (d3 === 0 && on(c, d, a)) || (d4 === 0 && on(c, d, b));
}

// Points typed one a line ("x y" or "x, y"): {points, problem}; problem names
// the first line that is not two numbers. Values are kept as typed (the
// check says when one is out of range).
export function parsePoints(text) {
  const points = [];
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].trim();
    if (!line) continue;
    const v = line.split(/[\s,]+/);
    if (v.length !== 2 || v.some((x) => x === "" || !Number.isFinite(Number(x))))
      return { points, problem: `line ${i + 1} of the points ("${line}") is not two numbers x y.` };
    points.push({ x: Number(v[0]), y: Number(v[1]) });
  }
  return { points, problem: null };
}

// --- writing ---------------------------------------------------------------------

function elementXml(e) {
  if (e.kind === "polyline") return `<tt:Polyline>${pointsXml(e.points)}</tt:Polyline>`;
  if (e.kind === "polygon") return `<tt:Polygon>${pointsXml(e.points)}</tt:Polygon>`;
  if (e.kind === "region") {
    const attrs = [];
    const src = e.content;
    for (const a of ["Armed", "Sensitivity"]) {
      const v = src ? src.getAttribute(a) : a === "Armed" ? "true" : null;
      if (v != null) attrs.push(`${a}="${escapeXml(v)}"`);
    }
    let rest = "";
    if (src) for (const k of src.children) if (!(k.namespaceURI === NS.tt && k.localName === "Polygon")) rest += new XMLSerializer().serializeToString(k);
    return `<axt:MotionRegionConfig xmlns:axt="${NS.axt}" ${attrs.join(" ")}><tt:Polygon>${pointsXml(e.points.map(toBounds))}</tt:Polygon>${rest}</axt:MotionRegionConfig>`;
  }
  return e.content ? new XMLSerializer().serializeToString(e.content) : "";
}

export function ruleXml(rule) {
  const simple = rule.simple.filter((s) => s.value !== "" && s.value != null)
    .map((s) => `<tt:SimpleItem Name="${escapeXml(s.name)}" Value="${escapeXml(s.value)}"/>`).join("");
  const elements = rule.elements.map((e) => `<tt:ElementItem Name="${escapeXml(e.name)}">${elementXml(e)}</tt:ElementItem>`).join("");
  return `<tan:Rule Name="${escapeXml(rule.name)}" Type="${escapeXml(rule.type)}"><tt:Parameters>${simple}${elements}</tt:Parameters></tan:Rule>`;
}

// A new rule of a described type, with empty geometry and default values.
export function newRule(description, name) {
  const simple = description.simple.map((s) => ({
    name: s.name,
    value: s.name === "Direction" ? "Any" : s.name === "MinCount" ? "1" : /Delay$/.test(s.name) ? "1000" :
      s.name === "ActiveCells" ? encodeCells(new Array(CELLS.columns * CELLS.rows).fill(false)) : "",
  }));
  const elements = description.elements.map((d) => ({ name: d.name, kind: geometryKind(d.type), points: [], content: null }));
  return { name, type: description.type, qname: description.qname, label: description.label, simple, elements };
}

// --- the device's operations -------------------------------------------------------

const token = (t) => `<tan:ConfigurationToken>${escapeXml(t)}</tan:ConfigurationToken>`;

export async function getSupportedRules(device, t) {
  const answer = await device.call(ANALYTICS_PATH, `<tan:GetSupportedRules>${token(t)}</tan:GetSupportedRules>`);
  return Array.from(answer.getElementsByTagNameNS(NS.tt, "RuleDescription")).map(parseDescription);
}

export async function getRuleOptions(device, t) {
  const answer = await device.call(ANALYTICS_PATH, `<tan:GetRuleOptions>${token(t)}</tan:GetRuleOptions>`);
  return parseOptions(children(answer, NS.tan, "RuleOptions"));
}

export async function getRules(device, t) {
  const answer = await device.call(ANALYTICS_PATH, `<tan:GetRules>${token(t)}</tan:GetRules>`);
  return children(answer, NS.tan, "Rule").map(parseRule);
}

export const createRule = (device, t, rule) =>
  device.call(ANALYTICS_PATH, `<tan:CreateRules>${token(t)}${ruleXml(rule)}</tan:CreateRules>`);

export const modifyRule = (device, t, rule) =>
  device.call(ANALYTICS_PATH, `<tan:ModifyRules>${token(t)}${ruleXml(rule)}</tan:ModifyRules>`);

// True when the logged-in user may change the configuration's rules: an
// empty ModifyRules changes nothing and is refused (NotAuthorized) to a
// user who may not.
export async function mayChangeRules(device, t) {
  try {
    await device.call(ANALYTICS_PATH, `<tan:ModifyRules>${token(t)}</tan:ModifyRules>`);
    return true;
  } catch (e) {
    if (e.kind === "NotAuthorized") return false;
    throw e;
  }
}

export const deleteRule = (device, t, name) =>
  device.call(ANALYTICS_PATH, `<tan:DeleteRules>${token(t)}<tan:RuleName>${escapeXml(name)}</tan:RuleName></tan:DeleteRules>`);

// The device's services ({namespace: path}); the list needs no login, so
// it is asked unsigned (a wrong password costs no delayed answer here).
export async function getServices(device) {
  const services = await device.call(DEVICE_PATH, "<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>", false);
  const out = {};
  for (const s of children(services, NS.tds, "Service")) {
    const ns = (child(s, NS.tds, "Namespace") || {}).textContent;
    const addr = child(s, NS.tds, "XAddr");
    if (ns && addr) out[ns] = new URL(addr.textContent.trim(), location.href).pathname;
  }
  return out;
}

// The video analytics configurations the media service lists (with a
// snapshot address when a profile uses one), or tokens 0 and 1 when the
// device has no media service. The first signed request: a refused login
// throws its NotAuthorized.
export async function getConfigurations(device, services) {
  const MEDIA = "http://www.onvif.org/ver10/media/wsdl";
  try {
    const path = services[MEDIA];
    if (!path) throw new Error("no media service");
    const body = (op, inner = "") => `<trt:${op} xmlns:trt="${MEDIA}">${inner}</trt:${op}>`;
    let configs;
    try {
      configs = await device.call(path, body("GetVideoAnalyticsConfigurations"));
    } catch (e) {
      if (e.kind === "NotAuthorized") throw Object.assign(e, { login: true });
      throw e;
    }
    const list = Array.from(configs.getElementsByTagNameNS(MEDIA, "Configurations")).map((c) => ({
      token: c.getAttribute("token"), name: (c.getElementsByTagNameNS(NS.tt, "Name")[0] || {}).textContent || c.getAttribute("token"),
      snapshot: null,
    }));
    if (!list.length) throw new Error("no configurations");
    try {
      const profiles = await device.call(path, body("GetProfiles"));
      for (const p of profiles.getElementsByTagNameNS(MEDIA, "Profiles")) {
        const vac = p.getElementsByTagNameNS(NS.tt, "VideoAnalyticsConfiguration")[0];
        const entry = vac && list.find((c) => c.token === vac.getAttribute("token"));
        if (!entry || entry.snapshot) continue;
        const snap = await device.call(path, body("GetSnapshotUri", `<trt:ProfileToken>${escapeXml(p.getAttribute("token"))}</trt:ProfileToken>`));
        const uri = snap.getElementsByTagNameNS(NS.tt, "Uri")[0];
        if (uri) {
          const u = new URL(uri.textContent.trim(), location.href);
          if (u.origin === location.origin) entry.snapshot = u.pathname + u.search;
        }
      }
    } catch { /* no snapshots: the grid stays */ }
    return list;
  } catch (e) {
    if (e.login) throw e;
    return [{ token: "0", name: "Configuration 0", snapshot: null }, { token: "1", name: "Configuration 1", snapshot: null }];
  }
}
