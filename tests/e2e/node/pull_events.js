// Subscribes with npm onvif's createPullPointSubscription and pulls until
// every wanted topic has been seen (or the time is up); prints one JSON line
// per message: {"topic": ..., "source": {...}, "data": {...}}.
//   node pull_events.js HOST PORT USER PASSWORD SECONDS TOPIC...
'use strict';
const { Cam } = require('onvif');

const [host, port, username, password, seconds, ...wanted] = process.argv.slice(2);
const deadline = Date.now() + Number(seconds) * 1000;
const seen = new Set();

function items(list) {
  const out = {};
  for (const i of [].concat(list || [])) {
    const a = i.$ || i;
    out[a.Name] = a.Value;
  }
  return out;
}

function fail(what, err) {
  console.error(what + ': ' + (err && err.message ? err.message : err));
  process.exit(1);
}

const cam = new Cam({ hostname: host, port: Number(port), username, password, timeout: 90000, autoconnect: false });
cam.connect((err) => {
  if (err) fail('connect', err);
  cam.createPullPointSubscription((err) => {
    if (err) fail('createPullPointSubscription', err);
    const pull = () => {
      cam.pullMessages({ messageLimit: 10 }, (err, data) => {
        if (err) fail('pullMessages', err);
        for (const m of [].concat((data && data.notificationMessage) || [])) {
          const topic = (m.topic && (m.topic._ || m.topic)) || '';
          const msg = (m.message && m.message.message) || {};
          console.log(JSON.stringify({ topic, operation: msg.$ && msg.$.PropertyOperation,
            source: items(msg.source && msg.source.simpleItem), data: items(msg.data && msg.data.simpleItem) }));
          seen.add(String(topic).trim());
        }
        if (wanted.every((t) => seen.has(t))) {
          cam.unsubscribe(() => process.exit(0));
        } else if (Date.now() > deadline) {
          fail('time up', 'seen only ' + [...seen].join(', '));
        } else {
          pull();
        }
      });
    };
    pull();
  });
});
