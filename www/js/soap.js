// A small ONVIF SOAP 1.2 client: the page's every action is one of these
// requests, signed with a WS-Security UsernameToken (password digest with a
// fresh nonce and the device's time), exactly as any ONVIF client signs it.
import { sha1, toBase64, utf8 } from "./sha1.js";

export const NS = {
  env: "http://www.w3.org/2003/05/soap-envelope",
  tan: "http://www.onvif.org/ver20/analytics/wsdl",
  tt: "http://www.onvif.org/ver10/schema",
  tds: "http://www.onvif.org/ver10/device/wsdl",
  axt: "http://www.onvif.org/ver20/analytics",
  ter: "http://www.onvif.org/ver10/error",
  wsse: "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
  wsu: "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd",
};

export const ANALYTICS_PATH = "/onvif/services";
export const DEVICE_PATH = "/onvif/device_service";

export class SoapFault extends Error {
  constructor(code, subcodes, reason, status) {
    super(reason || subcodes[subcodes.length - 1] || code || "request failed");
    this.code = code;
    this.subcodes = subcodes;
    this.reason = reason;
    this.status = status;
  }
  // The most specific subcode's local name ("NotAuthorized", "InvalidRule").
  get kind() {
    const last = this.subcodes[this.subcodes.length - 1] || this.code || "";
    return last.replace(/^.*:/, "");
  }
}

export function escapeXml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&apos;" })[c]);
}

// Children of el in namespace ns named local ("*": any).
export function children(el, ns, local) {
  return Array.from(el ? el.children : []).filter(
    (c) => c.namespaceURI === ns && (local === "*" || c.localName === local));
}

export function child(el, ns, local) {
  return children(el, ns, local)[0] || null;
}

// A qualified name written in el's text or attribute, as {ns, local}.
export function resolveQName(el, text) {
  const value = (text || "").trim();
  const i = value.indexOf(":");
  const prefix = i < 0 ? null : value.slice(0, i);
  return { ns: el.lookupNamespaceURI(prefix), local: i < 0 ? value : value.slice(i + 1) };
}

function faultOf(doc, status) {
  const fault = doc.getElementsByTagNameNS(NS.env, "Fault")[0];
  if (!fault) return null;
  const code = child(fault, NS.env, "Code");
  const qn = (el) => {
    const v = child(el, NS.env, "Value");
    return v ? v.textContent.trim() : "";
  };
  const subcodes = [];
  for (let sub = child(code, NS.env, "Subcode"); sub; sub = child(sub, NS.env, "Subcode")) subcodes.push(qn(sub));
  const reason = fault.getElementsByTagNameNS(NS.env, "Text")[0];
  return new SoapFault(code ? qn(code) : "", subcodes, reason ? reason.textContent.trim() : "", status);
}

export class Device {
  constructor() {
    this.user = null;
    this.password = null; // held in memory only, for this page's lifetime
    this.clockOffsetMs = 0;
  }

  login(user, password) {
    this.user = user;
    this.password = password;
  }

  logout() {
    this.user = null;
    this.password = null;
  }

  securityHeader() {
    if (!this.user) return "";
    const nonce = crypto.getRandomValues(new Uint8Array(16));
    const created = new Date(Date.now() + this.clockOffsetMs).toISOString();
    const created8 = utf8(created);
    const pw = utf8(this.password);
    const all = new Uint8Array(nonce.length + created8.length + pw.length);
    all.set(nonce, 0);
    all.set(created8, nonce.length);
    all.set(pw, nonce.length + created8.length);
    const digest = toBase64(sha1(all));
    return `<wsse:Security xmlns:wsse="${NS.wsse}" xmlns:wsu="${NS.wsu}"><wsse:UsernameToken>` +
      `<wsse:Username>${escapeXml(this.user)}</wsse:Username>` +
      `<wsse:Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">${digest}</wsse:Password>` +
      `<wsse:Nonce EncodingType="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary">${toBase64(nonce)}</wsse:Nonce>` +
      `<wsu:Created>${created}</wsu:Created></wsse:UsernameToken></wsse:Security>`;
  }

  // Posts one request; the answer's body element, or throws a SoapFault.
  async call(path, body, signed = true) {
    const envelope = `<?xml version="1.0" encoding="UTF-8"?>` +
      `<env:Envelope xmlns:env="${NS.env}" xmlns:tan="${NS.tan}" xmlns:tt="${NS.tt}" xmlns:tds="${NS.tds}" xmlns:axt="${NS.axt}">` +
      `<env:Header>${signed ? this.securityHeader() : ""}</env:Header><env:Body>${body}</env:Body></env:Envelope>`;
    let response;
    try {
      response = await fetch(path, {
        method: "POST",
        headers: { "Content-Type": "application/soap+xml; charset=utf-8" },
        body: envelope,
        credentials: "omit",
        cache: "no-store",
      });
    } catch (e) {
      throw new SoapFault("", [], "the device did not answer (" + e.message + ")", 0);
    }
    const text = await response.text();
    const doc = new DOMParser().parseFromString(text, "application/xml");
    const fault = faultOf(doc, response.status);
    if (fault) throw fault;
    if (!response.ok || doc.getElementsByTagName("parsererror").length)
      throw new SoapFault("", [], `the device answered HTTP ${response.status}`, response.status);
    const bodyEl = doc.getElementsByTagNameNS(NS.env, "Body")[0];
    return bodyEl ? bodyEl.firstElementChild : null;
  }

  // Aligns the UsernameToken's Created time with the device's clock.
  async syncClock() {
    const answer = await this.call(DEVICE_PATH, "<tds:GetSystemDateAndTime/>", false);
    const utc = answer && answer.getElementsByTagNameNS(NS.tt, "UTCDateTime")[0];
    if (!utc) return;
    const num = (parent, name) => Number((parent.getElementsByTagNameNS(NS.tt, name)[0] || {}).textContent);
    const date = utc.getElementsByTagNameNS(NS.tt, "Date")[0];
    const time = utc.getElementsByTagNameNS(NS.tt, "Time")[0];
    const device = Date.UTC(num(date, "Year"), num(date, "Month") - 1, num(date, "Day"),
      num(time, "Hour"), num(time, "Minute"), num(time, "Second"));
    if (!Number.isNaN(device)) this.clockOffsetMs = device - Date.now();
  }
}
