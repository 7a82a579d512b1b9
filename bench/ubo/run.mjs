// Times uBlock Origin's static network filtering engine on a request set, the
// way quillmere-filter --timing times our engine: build the engine from the
// list texts, one untimed warm-up pass, then one timed pass, each request from
// its fields to its decision. More warm-up passes let V8 finish optimising,
// which the slowest requests show most.
//
// usage: node run.mjs --ubo-dir DIR --requests FILE [--decisions FILE]
//                     [--warmup PASSES] LIST...
//
// Standard output gets one line of key=value pairs (load_ms rss_kib rules
// requests median_ns p99_ns mean_ns, then figures for information); the
// decisions file gets one word per request: "block", "allow" or "none".

import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

function fail(message) {
    process.stderr.write(`ubo-run: ${message}\n`);
    process.exit(2);
}

const MAX_WARMUP_PASSES = 100;

function parseArgs(argv) {
    const args = { uboDir: '', requests: '', decisions: '', warmup: 1, lists: [] };
    for (let i = 0; i < argv.length; i++) {
        const a = argv[i];
        const value = () => {
            if (i + 1 >= argv.length) fail(`${a} needs a value`);
            return argv[++i];
        };
        if (a === '--ubo-dir') args.uboDir = value();
        else if (a === '--requests') args.requests = value();
        else if (a === '--decisions') args.decisions = value();
        else if (a === '--warmup') {
            args.warmup = Number(value());
            if (!Number.isInteger(args.warmup) || args.warmup < 0 || args.warmup > MAX_WARMUP_PASSES) {
                fail(`--warmup must be 0 to ${MAX_WARMUP_PASSES}`);
            }
        }
        else if (a.startsWith('--')) fail(`unknown option ${a}`);
        else args.lists.push(a);
    }
    if (args.uboDir === '') fail('--ubo-dir is required');
    if (args.requests === '') fail('--requests is required');
    if (args.lists.length === 0) fail('no list given');
    return args;
}

// The dataset's fourth column is the content type a server would answer for
// the request; uBO wants the browser's request type instead.
const typeByContentType = new Map([
    ['application/javascript', 'script'],
    ['text/javascript', 'script'],
    ['application/x-javascript', 'script'],
    ['text/css', 'stylesheet'],
    ['application/json', 'xmlhttprequest'],
    ['text/xml', 'xmlhttprequest'],
    ['application/xml', 'xmlhttprequest'],
    ['text/plain', 'xmlhttprequest'],
    ['text/html', 'sub_frame'],
    ['-', 'other'],
    ['', 'other'],
]);

function requestType(url, contentType) {
    if (/^wss?:/i.test(url)) return 'websocket';
    const mime = contentType.split(';')[0].trim().toLowerCase();
    const known = typeByContentType.get(mime);
    if (known !== undefined) return known;
    if (mime.startsWith('image/')) return 'image';
    if (mime.startsWith('video/') || mime.startsWith('audio/')) return 'media';
    if (mime.startsWith('font/') || mime.includes('font-')) return 'font';
    return 'other';
}

function readRequests(path) {
    let text;
    try {
        text = readFileSync(path, 'utf8');
    } catch (e) {
        fail(`cannot read requests ${path}: ${e.message}`);
    }
    const requests = [];
    const lines = text.split('\n');
    for (let n = 0; n < lines.length; n++) {
        const line = lines[n].replace(/\r$/, '');
        if (line === '') continue;
        const fields = line.split('\t');
        if (fields.length < 4) fail(`${path}:${n + 1}: expected 4 tab-separated fields`);
        // The referer stands for the page that made the request.
        requests.push({ originURL: fields[1], url: fields[0], type: requestType(fields[0], fields[3]) });
    }
    if (requests.length === 0) fail(`${path}: no requests`);
    return requests;
}

function percentile(sorted, p) {
    // Nearest rank.
    const rank = Math.max(1, Math.ceil(p * sorted.length));
    return sorted[rank - 1];
}

// What the hrtime pair around a match costs by itself, for the reader to weigh.
function timerOverheadNs(samples) {
    const t = new BigInt64Array(samples);
    for (let i = 0; i < samples; i++) {
        const t0 = process.hrtime.bigint();
        t[i] = process.hrtime.bigint() - t0;
    }
    t.sort();
    return Number(t[samples >> 1]);
}

const args = parseArgs(process.argv.slice(2));
const entry = join(args.uboDir, 'node_modules', '@gorhill', 'ubo-core', 'index.js');
let ubo;
let internals;
try {
    ubo = await import(pathToFileURL(entry).href);
    // The same module instance the public wrapper drives; read only for counts.
    internals = (await import(pathToFileURL(join(entry, '..', 'js', 'static-net-filtering.js')).href)).default;
} catch (e) {
    fail(`cannot load @gorhill/ubo-core from ${args.uboDir}: ${e.message}`);
}

const requests = readRequests(args.requests);
const lists = args.lists.map(path => {
    try {
        return { name: path, raw: readFileSync(path, 'utf8') };
    } catch (e) {
        fail(`cannot read list ${path}: ${e.message}`);
    }
});

const pslStart = process.hrtime.bigint();
const snfe = await ubo.StaticNetFilteringEngine.create();
const pslMs = Number(process.hrtime.bigint() - pslStart) / 1e6;

const loadStart = process.hrtime.bigint();
await snfe.useLists(lists);
const loadMs = Number(process.hrtime.bigint() - loadStart) / 1e6;
lists.length = 0;
const memory = process.memoryUsage();

for (let pass = 0; pass < args.warmup; pass++) {
    for (const details of requests) snfe.matchRequest(details);
}

const times = new BigInt64Array(requests.length);
const results = new Uint8Array(requests.length);
for (let i = 0; i < requests.length; i++) {
    const details = requests[i];
    const t0 = process.hrtime.bigint();
    const r = snfe.matchRequest(details);
    times[i] = process.hrtime.bigint() - t0;
    results[i] = r;
}

let total = 0n;
for (const t of times) total += t;
const sorted = times.slice().sort();

const words = ['none', 'block', 'allow'];
if (args.decisions !== '') {
    const out = Array.from(results, r => words[r] ?? 'none');
    try {
        writeFileSync(args.decisions, out.join('\n') + '\n');
    } catch (e) {
        fail(`cannot write ${args.decisions}: ${e.message}`);
    }
}

const blocked = results.reduce((n, r) => n + (r === 1 ? 1 : 0), 0);
const figures = {
    load_ms: loadMs.toFixed(1),
    rss_kib: Math.round(memory.rss / 1024),
    rules: internals.acceptedCount - internals.discardedCount,
    requests: requests.length,
    median_ns: Number(percentile(sorted, 0.5)),
    p99_ns: Number(percentile(sorted, 0.99)),
    mean_ns: Math.round(Number(total) / requests.length),
    blocked,
    heap_used_kib: Math.round(memory.heapUsed / 1024),
    psl_ms: pslMs.toFixed(1),
    timer_ns: timerOverheadNs(100000),
    warmup: args.warmup,
    node: process.version,
};
process.stdout.write(Object.entries(figures).map(([k, v]) => `${k}=${v}`).join(' ') + '\n');
