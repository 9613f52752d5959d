// HTTP digest authentication (SHA-256, qop=auth) for documents the device
// serves to GET behind digest, such as a snapshot image: the page answers
// the challenge itself, so the browser never holds the credentials.
import { utf8 } from "./sha1.js";

const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

export function sha256(bytes) {
  const len = bytes.length;
  const words = new Uint32Array((((len + 8) >> 6) + 1) * 16);
  for (let i = 0; i < len; i++) words[i >> 2] |= bytes[i] << (24 - (i % 4) * 8);
  words[len >> 2] |= 0x80 << (24 - (len % 4) * 8);
  words[words.length - 1] = len * 8;
  const h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
  const w = new Uint32Array(64);
  const rotr = (x, n) => (x >>> n) | (x << (32 - n));
  for (let block = 0; block < words.length; block += 16) {
    for (let t = 0; t < 16; t++) w[t] = words[block + t];
    for (let t = 16; t < 64; t++) {
      const s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >>> 3);
      const s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >>> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    let [a, b, c, d, e, f, g, k] = h;
    for (let t = 0; t < 64; t++) {
      const t1 = (k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t]) >>> 0;
      const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
      k = g; g = f; f = e; e = (d + t1) >>> 0; d = c; c = b; b = a; a = (t1 + t2) >>> 0;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
  }
  const out = new Uint8Array(32);
  h.forEach((v, i) => { out[i * 4] = v >>> 24; out[i * 4 + 1] = v >>> 16; out[i * 4 + 2] = v >>> 8; out[i * 4 + 3] = v; });
  return out;
}

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
const H = (text) => hex(sha256(utf8(text)));

// The parameters of each Digest challenge in a WWW-Authenticate value.
export function challenges(header) {
  return (header || "").split(/,?\s*(?=Digest\s)/i).filter((c) => /^Digest\s/i.test(c)).map((c) => {
    const params = {};
    for (const m of c.slice(7).matchAll(/([A-Za-z-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^,\s]*))/g))
      params[m[1].toLowerCase()] = m[2] !== undefined ? m[2].replace(/\\(.)/g, "$1") : m[3];
    return params;
  });
}

const quote = (v) => `"${String(v).replace(/["\\]/g, "\\$&")}"`;

export function authorization(challenge, user, password, method, uri, count = 1) {
  const cnonce = hex(crypto.getRandomValues(new Uint8Array(16)));
  const nc = count.toString(16).padStart(8, "0");
  const ha1 = H(`${user}:${challenge.realm}:${password}`);
  const ha2 = H(`${method}:${uri}`);
  const response = H(`${ha1}:${challenge.nonce}:${nc}:${cnonce}:auth:${ha2}`);
  return `Digest username=${quote(user)}, realm=${quote(challenge.realm)}, nonce=${quote(challenge.nonce)}, ` +
    `uri=${quote(uri)}, algorithm=SHA-256, qop=auth, nc=${nc}, cnonce=${quote(cnonce)}, response=${quote(response)}` +
    (challenge.opaque !== undefined ? `, opaque=${quote(challenge.opaque)}` : "");
}

const usable = (response) => challenges(response.headers.get("WWW-Authenticate"))
  .find((c) => (c.algorithm || "").toUpperCase() === "SHA-256" && /(^|,)\s*auth\s*(,|$)/.test(c.qop || ""));

// Repeated GETs of same-origin paths as one user: the last challenge is
// kept and its nonce used again with the next count, so that each GET after
// the first is one request; a 401 (the nonce gone stale) brings the next
// challenge, answered once.
export class DigestSession {
  constructor(user, password) {
    this.user = user;
    this.password = password;
    this.challenge = null;
    this.count = 0;
  }

  signed(path, headers) {
    this.count += 1;
    const authorized = { ...headers, Authorization: authorization(this.challenge, this.user, this.password, "GET", path, this.count) };
    return fetch(path, { credentials: "omit", cache: "no-store", headers: authorized });
  }

  // headers: further request headers (If-None-Match).
  async get(path, headers = {}) {
    let response = this.challenge ? await this.signed(path, headers) : await fetch(path, { credentials: "omit", cache: "no-store", headers });
    if (response.status !== 401 || !this.user) return response;
    this.challenge = usable(response) || null;
    this.count = 0;
    if (!this.challenge) return response;
    response = await this.signed(path, headers);
    if (response.status === 401) this.challenge = null; // refused: start afresh next time
    return response;
  }
}
