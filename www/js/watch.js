// Rule events as they happen: a pull point subscription of the device's
// event service (found through GetServices), pulled in a loop. Each rule
// engine message of one configuration (the subscription's filter names it;
// a motion region detector's names the video source instead, and is taken
// when handlers.holds(rule) says the configuration has a rule of that name)
// is handed on with the rule's name and the time the device gave the event:
// fired(name, null, text, time) for a plain event (a line crossed),
// fired(name, true|false, text, time) for a property that changed (objects
// inside, motion).
import { NS, children, child, escapeXml, DEVICE_PATH } from "./soap.js";

const TEV = "http://www.onvif.org/ver10/events/wsdl";
const WSNT = "http://docs.oasis-open.org/wsn/b-2";
const WSA = "http://www.w3.org/2005/08/addressing";
const TOPICS = "http://www.onvif.org/ver10/topics";

function items(message, group) {
  const out = {};
  for (const i of children(child(message, NS.tt, group), NS.tt, "SimpleItem")) out[i.getAttribute("Name")] = i.getAttribute("Value");
  return out;
}

export class Watcher {
  constructor(device, token, handlers) {
    this.device = device;
    this.token = token;
    this.handlers = handlers;
    this.stopped = false;
    this.address = null;
    this.states = new Map(); // rule -> Map(key -> active)
  }

  async eventPath() {
    const services = await this.device.call(DEVICE_PATH,
      "<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>");
    const s = children(services, NS.tds, "Service").find((x) => (child(x, NS.tds, "Namespace") || {}).textContent === TEV);
    return s ? new URL(child(s, NS.tds, "XAddr").textContent.trim(), location.href).pathname : null;
  }

  async subscribe() {
    // The token as an XPath string literal: quoted with whichever quote it lacks.
    const literal = this.token.includes('"') ? `'${this.token}'` : `"${this.token}"`;
    const item = '//tt:SimpleItem[@Name="VideoAnalyticsConfigurationToken"';
    const content = `boolean(${item} and @Value=${literal}]) or not(boolean(${item}]))`;
    const answer = await this.device.call(this.path,
      `<tev:CreatePullPointSubscription xmlns:tev="${TEV}" xmlns:wsnt="${WSNT}" xmlns:tns1="${TOPICS}">` +
      `<tev:Filter><wsnt:TopicExpression Dialect="http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet">tns1:RuleEngine//.</wsnt:TopicExpression>` +
      `<wsnt:MessageContent Dialect="http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter">${escapeXml(content)}</wsnt:MessageContent></tev:Filter>` +
      `<tev:InitialTerminationTime>PT60S</tev:InitialTerminationTime></tev:CreatePullPointSubscription>`);
    const address = answer.getElementsByTagNameNS(WSA, "Address")[0];
    this.address = new URL(address.textContent.trim(), location.href).pathname;
  }

  // True once subscribed; false when the device has no event service.
  async start() {
    this.path = await this.eventPath().catch(() => null);
    if (!this.path) return false;
    await this.subscribe();
    this.loop();
    return true;
  }

  async loop() {
    let failures = 0;
    while (!this.stopped) {
      try {
        const answer = await this.device.call(this.address,
          `<tev:PullMessages xmlns:tev="${TEV}"><tev:Timeout>PT20S</tev:Timeout><tev:MessageLimit>50</tev:MessageLimit></tev:PullMessages>`);
        failures = 0;
        if (!this.stopped) for (const n of answer.getElementsByTagNameNS(WSNT, "NotificationMessage")) this.handle(n);
      } catch (e) {
        if (this.stopped) return;
        failures++;
        await new Promise((r) => setTimeout(r, Math.min(30000, 1000 * failures)));
        // The subscription may have lapsed (the page was asleep): take a new one.
        try { await this.subscribe(); } catch { /* tried again after the next wait */ }
      }
    }
  }

  handle(n) {
    const topic = (child(n, WSNT, "Topic") || {}).textContent || "";
    const message = child(child(n, WSNT, "Message"), NS.tt, "Message");
    if (!message) return;
    const source = items(message, "Source");
    const key = items(message, "Key");
    const data = items(message, "Data");
    if (source.VideoAnalyticsConfigurationToken !== undefined && source.VideoAnalyticsConfigurationToken !== this.token) return;
    const rule = source.Rule || source.RuleName;
    if (!rule) return;
    if (source.VideoAnalyticsConfigurationToken === undefined && !this.handlers.holds(rule)) return;
    const time = message.getAttribute("UtcTime");
    const operation = message.getAttribute("PropertyOperation");
    const what = topic.trim().split("/").pop();
    const flag = ["IsInside", "IsMotion", "State"].find((k) => k in data);
    if (!operation || !flag) {
      this.handlers.fired(rule, null, `${what}${data.ObjectId ? ` (object ${data.ObjectId})` : ""}`, time);
      return;
    }
    const states = this.states.get(rule) || new Map();
    this.states.set(rule, states);
    const on = data[flag] === "true" || data[flag] === "1";
    if (operation === "Deleted") states.clear(); else states.set(JSON.stringify(key), on);
    const active = Array.from(states.values()).some(Boolean);
    const subject = key.ObjectId ? `object ${key.ObjectId} ` : "";
    const text = flag === "IsInside" ? `${subject}${on ? "inside" : "outside"}` : on ? "motion" : "no motion";
    this.handlers.fired(rule, active, operation === "Initialized" ? `${text} (now)` : text, time);
  }

  stop() {
    this.stopped = true;
    if (this.address)
      this.device.call(this.address, `<wsnt:Unsubscribe xmlns:wsnt="${WSNT}"/>`).catch(() => {});
  }
}
