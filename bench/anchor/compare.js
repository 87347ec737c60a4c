// Runs the headless service and the anchor (anchor.js) side by side and drives both with the same
// clients: ping round trips on one connection, 64 connections pinging at once, a 256 MiB binary
// message, start-up to the first answered ping, idle CPU with a page connected and subscribed to the
// printer events after its jobs, and (inside the test environment, CUPS_SERVER set) raw jobs from
// request to "ClientPrintJob done" against `lp -o raw` of the same file to completion on the same queue. Prints every row as
// service, anchor and their ratio (absolute times on shared machines vary; ratios do not).
// Usage: node compare.js PATH/TO/vellumport   (IDLE_SECONDS=60 PINGS=10000 LOAD_SECONDS=5 to change)
'use strict';
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');
const WebSocket = require('ws');

const ORIGIN = 'https://localhost:8443';
const PINGS = Number(process.env.PINGS || 10000);
const LOAD_SECONDS = Number(process.env.LOAD_SECONDS || 5);
const LOAD_CONNECTIONS = 64;
const LOAD_WORKERS = 4;
const IDLE_SECONDS = Number(process.env.IDLE_SECONDS || 60);
const STREAM_BYTES = 256 * 1024 * 1024;
const STARTS = 5;
const JOB_ROUNDS = Number(process.env.JOB_ROUNDS || 7);
// The test environment's default queue, where a job without a printer goes.
const RAW_QUEUE = 'vlpt-raw';

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }
function median(values) { const s = [...values].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; }
function percentile(values, p) { const s = [...values].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; }
function nowUs() { return Number(process.hrtime.bigint()) / 1000; }

// One page: resolves once its greeting has arrived.
function openPage(port) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`wss://localhost:${port}/`, { origin: ORIGIN, rejectUnauthorized: false, perMessageDeflate: false, maxPayload: 2 ** 31 });
    socket.binaryType = 'nodebuffer';
    socket.once('error', reject);
    socket.once('message', () => { socket.removeListener('error', reject); resolve(socket); });
  });
}

// A ping's round trip: the reply and the end message.
function pinger(socket) {
  let waiting = null;
  let seen = 0;
  socket.on('message', () => {
    if (++seen === 2 && waiting) { const done = waiting; waiting = null; done(); }
  });
  let next = 0;
  return () => new Promise((resolve) => {
    seen = 0;
    waiting = resolve;
    socket.send(`{"id":"${next++}","type":"ping"}`);
  });
}

if (!isMainThread) {
  // A load worker: its connections ping as fast as they are answered until the time is up.
  (async () => {
    const { port, connections, seconds } = workerData;
    const sockets = await Promise.all(Array.from({ length: connections }, () => openPage(port)));
    const latencies = [];
    let trips = 0;
    const end = Date.now() + seconds * 1000;
    await Promise.all(sockets.map(async (socket) => {
      const ping = pinger(socket);
      while (Date.now() < end) {
        const start = nowUs();
        await ping();
        latencies.push(nowUs() - start);
        ++trips;
      }
    }));
    sockets.forEach((socket) => socket.terminate());
    parentPort.postMessage({ trips, latencies });
  })();
  return;
}

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => { const { port } = server.address(); server.close(() => resolve(port)); });
  });
}

function cpuSeconds(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime, stime in clock ticks (100/s)
}

// The service in a throwaway home, installation folder, system root and refusing pkexec, so that
// no run touches this machine's trust store.
class Service {
  constructor(executable) {
    this.executable = path.resolve(executable);
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'vlpt-compare-'));
    for (const folder of ['home', 'install', 'tmp', 'root/usr/local/share/ca-certificates', 'root/etc/ssl/certs'])
      fs.mkdirSync(path.join(this.root, folder), { recursive: true });
    fs.writeFileSync(path.join(this.root, 'pkexec'), '#!/bin/sh\nexit 126\n', { mode: 0o700 });
    this.env = { ...process.env, HOME: path.join(this.root, 'home'), VLPT_INSTALL_DIR: path.join(this.root, 'install'),
      VLPT_SYSTEM_ROOT: path.join(this.root, 'root'), VLPT_PKEXEC: path.join(this.root, 'pkexec'), TMPDIR: path.join(this.root, 'tmp') };
    for (const name of ['LOCALAPPDATA', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM']) delete this.env[name];
  }
  // The first start: a new authority, then the port stored and the page's site allowed.
  async firstStart(port) {
    this.port = port;
    const start = nowUs();
    const result = spawnSync(this.executable, [`--Port=${port}`], { env: this.env, stdio: 'ignore' });
    if (result.status !== 0) throw new Error(`${this.executable} --Port failed: ${result.status}`);
    spawnSync(this.executable, ['--allow-site=https://localhost:8443'], { env: this.env, stdio: 'ignore' });
    const made = (nowUs() - start) / 1000;
    return made + await this.start();
  }
  // Starts headless and returns the milliseconds until a ping is answered.
  async start() {
    const start = nowUs();
    this.child = spawn(this.executable, ['--headless'], { env: this.env, stdio: 'ignore' });
    for (;;) {
      try {
        const socket = await openPage(this.port);
        await pinger(socket)();
        const ms = (nowUs() - start) / 1000;
        socket.terminate();
        return ms;
      } catch (error) {
        if (this.child.exitCode !== null) throw new Error('the service ended');
        await sleep(1);
      }
    }
  }
  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    const ended = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    await ended;
  }
  get pid() { return this.child.pid; }
  remove() { fs.rmSync(this.root, { recursive: true, force: true }); }
}

class Anchor {
  async start() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'vlpt-anchor-'));
    const key = path.join(this.root, 'key.pem');
    const cert = path.join(this.root, 'cert.pem');
    // The service's key size and a localhost name, as the service's own certificate has.
    const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
      '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost'], { stdio: 'ignore' });
    if (made.status !== 0) throw new Error('openssl could not make the anchor certificate');
    this.port = await freePort();
    this.child = spawn(process.execPath, [path.join(__dirname, 'anchor.js'), String(this.port), cert, key], { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((resolve) => this.child.stdout.once('data', resolve));
  }
  get pid() { return this.child.pid; }
  async stop() {
    const ended = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    await ended;
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

async function pingRoundTrips(port) {
  const socket = await openPage(port);
  const ping = pinger(socket);
  for (let warm = 0; warm < 200; ++warm) await ping();
  const times = [];
  for (let index = 0; index < PINGS; ++index) {
    const start = nowUs();
    await ping();
    times.push(nowUs() - start);
  }
  socket.terminate();
  return { median: median(times), p99: percentile(times, 0.99) };
}

async function load(port) {
  const results = await Promise.all(Array.from({ length: LOAD_WORKERS }, () => new Promise((resolve, reject) => {
    const worker = new Worker(__filename, { workerData: { port, connections: LOAD_CONNECTIONS / LOAD_WORKERS, seconds: LOAD_SECONDS } });
    worker.once('message', resolve);
    worker.once('error', reject);
  })));
  const latencies = results.flatMap((result) => result.latencies);
  const trips = results.reduce((sum, result) => sum + result.trips, 0);
  return { perSecond: trips / LOAD_SECONDS, p99: percentile(latencies, 0.99) };
}

// A binary message in the layout of a print job: magic, payload, two bytes, the 8-byte id.
async function stream(port) {
  const message = Buffer.alloc(STREAM_BYTES, 0x5a);
  message.write('cpj\x02', 0, 'latin1');
  const socket = await openPage(port);
  const times = [];
  for (let round = 0; round < 3; ++round) {
    // A new id each time: a used id goes to the handler that has it, which answers nothing more.
    message.write(`--BENCH00${round}`, STREAM_BYTES - 10, 'latin1');
    const start = nowUs();
    const answered = new Promise((resolve) => socket.once('message', resolve));
    socket.send(message, { binary: true });
    await answered;
    times.push((nowUs() - start) / 1e6);
  }
  socket.terminate();
  return median(times);
}

async function idleCpu(pid, port) {
  const socket = await openPage(port);
  await pinger(socket)();
  // The three printer-event subscriptions stay open (where the service has printer events): the
  // page waits for events that do not come. The job rows before this one left the job watcher
  // with jobs seen and none to follow.
  for (const type of ['on_printer_creation', 'on_printer_modification', 'on_printer_deletion'])
    socket.send(`{"id":"idle-${type.slice(11)}","type":"${type}"}`);
  await sleep(500);
  const before = cpuSeconds(pid);
  await sleep(IDLE_SECONDS * 1000);
  const used = cpuSeconds(pid) - before;
  socket.terminate();
  return (100 * used) / IDLE_SECONDS;
}

// A raw job in the print-job container: magic, data size, data, job description, two bytes, the id.
function jobMessage(data, id) {
  const size = Buffer.alloc(4);
  size.writeUInt32LE(data.length);
  return Buffer.concat([Buffer.from('cpj\x02', 'latin1'), size, data, Buffer.from(`{"type":0}--${id}`, 'latin1')]);
}

function jobData(bytes) {
  const data = Buffer.alloc(bytes);
  for (let index = 0; index < bytes; ++index) data[index] = 0x41 + (index % 26);
  return data;
}

// Milliseconds from sending the job to its "ClientPrintJob done" (median of JOB_ROUNDS).
async function serviceJob(port, bytes) {
  const data = jobData(bytes);
  const socket = await openPage(port);
  const times = [];
  for (let round = 0; round < JOB_ROUNDS; ++round) {
    const id = `JOB${String(bytes % 1000).padStart(3, '0')}${String(round).padStart(2, '0')}`.slice(0, 8);
    const done = new Promise((resolve, reject) => {
      const listener = (text) => {
        const message = JSON.parse(text.toString('utf8'));
        if (message.id !== id) return;
        if (message.type === 'error') { socket.removeListener('message', listener); reject(new Error(text.toString('utf8'))); }
        if (message.data && message.data.result === 'ClientPrintJob done') { socket.removeListener('message', listener); resolve(); }
      };
      socket.on('message', listener);
    });
    const start = nowUs();
    socket.send(jobMessage(data, id), { binary: true });
    await done;
    times.push((nowUs() - start) / 1000);
    await sleep(200);
  }
  socket.terminate();
  return median(times);
}

function run(command, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.once('error', reject);
    child.once('exit', (code) => (code === 0 ? resolve(output) : reject(new Error(`${command} failed: ${code}`))));
  });
}

// A job's state from the server named by CUPS_SERVER (its local socket), by one Get-Job-Attributes
// request on a kept connection: a look costs well under a millisecond, unlike running lpstat.
const ipp = (() => {
  const http = require('http');
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  function attribute(tag, name, value) {
    const head = Buffer.alloc(3 + name.length + 2);
    head.writeUInt8(tag, 0);
    head.writeUInt16BE(name.length, 1);
    head.write(name, 3, 'latin1');
    head.writeUInt16BE(value.length, 3 + name.length);
    return Buffer.concat([head, value]);
  }
  const text = (value) => Buffer.from(value, 'latin1');
  let requestId = 1;
  return (queue, jobId) => new Promise((resolve, reject) => {
    const id = Buffer.alloc(4);
    id.writeInt32BE(jobId);
    const header = Buffer.alloc(8);
    header.writeUInt16BE(0x0200, 0); // IPP 2.0
    header.writeUInt16BE(0x0009, 2); // Get-Job-Attributes
    header.writeInt32BE(requestId++, 4);
    const body = Buffer.concat([header, Buffer.from([0x01]), attribute(0x47, 'attributes-charset', text('utf-8')),
      attribute(0x48, 'attributes-natural-language', text('en')), attribute(0x45, 'printer-uri', text(`ipp://localhost/printers/${queue}`)),
      attribute(0x21, 'job-id', id), attribute(0x44, 'requested-attributes', text('job-state')), Buffer.from([0x03])]);
    const request = http.request({ socketPath: process.env.CUPS_SERVER, path: '/', method: 'POST', agent,
      headers: { 'Content-Type': 'application/ipp', 'Content-Length': body.length } }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        const answer = Buffer.concat(chunks);
        const at = answer.indexOf('job-state', 8, 'latin1');
        resolve(at < 0 ? 0 : answer.readInt32BE(at + 'job-state'.length + 2));
      });
    });
    request.once('error', reject);
    request.end(body);
  });
})();
const kJobCompleted = 9;

// Milliseconds from running `lp -o raw` with the same data to the job's completion on the same
// queue (median of JOB_ROUNDS).
async function lpJob(bytes) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vlpt-lp-'));
  const file = path.join(folder, 'job.raw');
  fs.writeFileSync(file, jobData(bytes));
  const times = [];
  try {
    for (let round = 0; round < JOB_ROUNDS; ++round) {
      const start = nowUs();
      const submitted = await run('lp', ['-d', RAW_QUEUE, '-o', 'raw', file]);
      const job = /request id is \S+-(\d+)/.exec(submitted);
      if (!job) throw new Error(`lp said: ${submitted}`);
      for (;;) {
        const state = await ipp(RAW_QUEUE, Number(job[1]));
        if (state >= kJobCompleted - 2 && state !== kJobCompleted) throw new Error(`lp's job ended in state ${state}`);
        if (state === kJobCompleted) break;
      }
      times.push((nowUs() - start) / 1000);
      await sleep(200);
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
  return median(times);
}

function row(name, service, anchor, unit, digits = 1) {
  const ratio = anchor ? service / anchor : NaN;
  const format = (value) => (value === undefined ? '—' : `${value.toFixed(digits)} ${unit}`);
  console.log(`| ${name} | ${format(service)} | ${format(anchor)} | ${Number.isFinite(ratio) ? ratio.toFixed(2) : '—'} |`);
}

(async () => {
  const executable = process.argv[2];
  if (!executable) throw new Error('usage: node compare.js PATH/TO/vellumport');
  const service = new Service(executable);
  const anchor = new Anchor();
  try {
    const first = await service.firstStart(await freePort());
    await sleep(2000); // the next start's key is made in the background meanwhile
    await service.stop();
    const starts = [];
    for (let round = 0; round < STARTS; ++round) {
      starts.push(await service.start());
      await sleep(1500);
      await service.stop();
    }
    await service.start();
    await anchor.start();

    console.log('| measure | service | anchor | ratio |');
    console.log('|---|---|---|---|');
    const servicePing = await pingRoundTrips(service.port);
    const anchorPing = await pingRoundTrips(anchor.port);
    row(`ping round trip, median (${PINGS} sequential)`, servicePing.median, anchorPing.median, 'µs');
    row('ping round trip, p99', servicePing.p99, anchorPing.p99, 'µs');
    const serviceLoad = await load(service.port);
    const anchorLoad = await load(anchor.port);
    row(`${LOAD_CONNECTIONS} connections pinging at once, round trips/s (${LOAD_SECONDS} s)`, serviceLoad.perSecond, anchorLoad.perSecond, '/s', 0);
    row(`${LOAD_CONNECTIONS} connections, round trip p99`, serviceLoad.p99 / 1000, anchorLoad.p99 / 1000, 'ms', 2);
    const serviceStream = await stream(service.port);
    const anchorStream = await stream(anchor.port);
    row('256 MiB binary message streamed and answered', serviceStream, anchorStream, 's', 2);
    row(`start-up to the first answered ping, existing vault (median of ${STARTS})`, median(starts), undefined, 'ms');
    row('first start (new authority) to the first answered ping', first, undefined, 'ms');
    if (process.env.CUPS_SERVER) {
      for (const bytes of [4096, 1 << 20]) {
        const name = bytes < (1 << 20) ? `${bytes / 1024} KiB` : `${bytes >> 20} MiB`;
        const serviceDone = await serviceJob(service.port, bytes);
        const lpDone = await lpJob(bytes);
        row(`a ${name} raw job to "ClientPrintJob done", anchor: lp -o raw to completion (median of ${JOB_ROUNDS})`, serviceDone, lpDone, 'ms');
      }
    } else {
      console.log('| raw jobs against lp | — | — | no test environment (CUPS_SERVER unset) |');
    }
    const serviceIdle = await idleCpu(service.pid, service.port);
    const anchorIdle = await idleCpu(anchor.pid, anchor.port);
    row(`idle CPU with a page connected and subscribed to the printer events, after its jobs (${IDLE_SECONDS} s)`, serviceIdle, anchorIdle, '%', 3);
  } finally {
    await service.stop();
    service.remove();
    if (anchor.child) await anchor.stop();
  }
})().catch((error) => { console.error(error); process.exit(1); });
