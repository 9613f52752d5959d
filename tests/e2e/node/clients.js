// Drives real ONVIF clients from npm for the end-to-end tests; prints one
// JSON object on stdout.
//   node clients.js node-onvif URL USER PASS
//   node clients.js onvif HOST PORT USER PASS
//   node clients.js probe TIMEOUT_MS
'use strict';

const [mode, ...args] = process.argv.slice(2);

function done(result) {
    process.stdout.write(JSON.stringify(result) + '\n');
    process.exit(0);
}

function fail(step, err) {
    done({ ok: false, step: step, error: String(err && err.message ? err.message : err) });
}

if (mode === 'node-onvif') {
    const onvif = require('node-onvif');
    const device = new onvif.OnvifDevice({ xaddr: args[0], user: args[1], pass: args[2] });
    device.init().then((info) => {
        done({
            ok: true,
            information: info,
            profiles: device.getProfileList().map((p) => ({ token: p.token, name: p.name, snapshot: p.snapshot })),
        });
    }).catch((err) => fail('init', err));
} else if (mode === 'onvif') {
    const { Cam } = require('onvif');
    const result = { ok: true };
    const cam = new Cam({ hostname: args[0], port: Number(args[1]), username: args[2], password: args[3],
        autoconnect: false, timeout: 10000 });
    const steps = [
        ['connect', (cb) => cam.connect(cb)],
        ['getDeviceInformation', (cb) => cam.getDeviceInformation(cb)],
        ['getServiceCapabilities', (cb) => cam.getServiceCapabilities(cb)],
        ['getHostname', (cb) => cam.getHostname(cb)],
        ['getScopes', (cb) => cam.getScopes(cb)],
    ];
    const next = (i) => {
        if (i === steps.length)
            return done(result);
        steps[i][1]((err, data) => {
            if (err)
                return fail(steps[i][0], err);
            result[steps[i][0]] = data === undefined ? null : data;
            next(i + 1);
        });
    };
    next(0);
} else if (mode === 'probe') {
    const { Discovery } = require('onvif');
    Discovery.on('error', () => {});
    Discovery.probe({ timeout: Number(args[0] || 3000), resolve: false }, (err, found) => {
        done({
            ok: true,
            found: (found || []).map((d) => ({
                address: d.probeMatches.probeMatch.endpointReference.address,
                xaddrs: d.probeMatches.probeMatch.XAddrs,
                scopes: d.probeMatches.probeMatch.scopes,
                types: d.probeMatches.probeMatch.types,
            })),
        });
    });
} else {
    fail('usage', 'unknown mode ' + mode);
}
