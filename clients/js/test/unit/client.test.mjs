// The connection's side of the protocol against a scripted socket: ids, the "data" text, replies
// routed to their request, streams ended by the end message, binary replies matched by their id.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { connect } from "../../dist/index.js";

class ScriptedSocket {
  static last;
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    ScriptedSocket.last = this;
  }
  send(data) {
    this.sent.push(data);
  }
  close() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({});
  }
  // What the service would send.
  text(object) {
    this.onmessage({ data: typeof object === "string" ? object : JSON.stringify(object) });
  }
  binary(bytes, id) {
    const data = new Uint8Array([...bytes, ...new TextEncoder().encode(id)]);
    this.onmessage({ data: data.buffer });
  }
  reply(id, data) {
    this.text({ id, type: "message", data });
  }
  end(id) {
    this.text({ id, type: "message", last: true });
  }
  requests() {
    return this.sent.filter((s) => typeof s === "string").map((s) => JSON.parse(s));
  }
}

async function connected() {
  const pending = connect({ url: "wss://localhost:1", WebSocket: ScriptedSocket, timeout: 0 });
  const socket = ScriptedSocket.last;
  socket.readyState = 1;
  socket.text('{ "version" : "1.2.3.4", "connection" : "CONNECTED" }');
  return { vp: await pending, socket };
}
const tick = () => new Promise((r) => setTimeout(r, 0));
const collect = async (stream) => {
  const items = [];
  try {
    for await (const item of stream) items.push(item);
  } catch (error) {
    items.push(error);
  }
  return items;
};

describe("connection", () => {
  it("takes the version from the greeting and refuses anything else", async () => {
    const { vp } = await connected();
    assert.equal(vp.version, "1.2.3.4");
    const pending = connect({ url: "wss://localhost:1", WebSocket: ScriptedSocket, timeout: 0 });
    ScriptedSocket.last.text('{ "id" : "x", "type" : "message", "data" : {} }');
    await assert.rejects(pending, { code: "protocol" });
  });

  it("sends each request under a new 8-character id with its data as JSON text, and resolves with its result", async () => {
    const { vp, socket } = await connected();
    const fonts = vp.fonts();
    const details = vp.printers.details({ name: 'a "b"', complete: true });
    const [first, second] = socket.requests();
    assert.deepEqual(first, { id: first.id, type: "fonts_list", data: "{}" });
    assert.deepEqual(second, { id: second.id, type: "printers_complete_list", data: '{"detail_level":1,"printer_name":"a \\"b\\""}' });
    assert.match(first.id, /^[0-9a-z]{8}$/);
    assert.notEqual(first.id, second.id);
    // Answers may come in any order; each reaches its own request.
    socket.reply(second.id, { result: {} });
    socket.end(second.id);
    socket.reply(first.id, { result: ["DejaVu Sans"] });
    socket.end(first.id);
    assert.deepEqual(await fonts, ["DejaVu Sans"]);
    assert.deepEqual(await details, {});
  });

  it("rejects with the service's exact text, and every open request when the connection ends", async () => {
    const { vp, socket } = await connected();
    const failing = vp.printers.list();
    const { id } = socket.requests()[0];
    socket.text({ id, type: "error", data: 'Printer "x" doesn\'t exist.\r\nmore' });
    socket.end(id);
    await assert.rejects(failing, { code: "service", message: 'Printer "x" doesn\'t exist.\r\nmore' });
    const stray = new Promise((resolve) => vp.addEventListener("stray", (event) => resolve(event.detail)));
    socket.text({ id: "NO_ID", type: "error", data: "Decrypting File Password: Could not decrypt the message." });
    assert.equal((await stray).data, "Decrypting File Password: Could not decrypt the message.");
    const waiting = vp.ping();
    socket.close();
    await assert.rejects(waiting, { code: "closed" });
    await assert.rejects(vp.about(), { code: "closed" });
  });
});

describe("print jobs", () => {
  const status = (id, state) => ({ id, state, "state-description": "PRINTING", "completed-pages": null, "date-completed": null, "date-creation": null, "date-processing": null, name: "raw", printer: "vlpt-raw", "total-pages": null, user: "u", paper: null, priority: 1 });

  it("sends the job as one binary message under its id and reports it until done", async () => {
    const { vp, socket } = await connected();
    const job = vp.print({ printer: { name: "vlpt-raw" }, raw: "^XA^XZ" });
    await tick();
    const message = socket.sent[0];
    assert.ok(message instanceof Uint8Array);
    const id = new TextDecoder().decode(message.subarray(message.length - 8));
    assert.deepEqual([...message.subarray(0, 8)], [0x63, 0x70, 0x6a, 0x02, 6, 0, 0, 0]);
    socket.reply(id, { result: "Parsing OK. Starting printing" });
    socket.reply(id, status(7, 1024));
    socket.reply(id, { file: "/tmp/pfg1/raw", id: -1, description: "Print job of this file could not be watched" });
    socket.reply(id, { result: "ClientPrintJob done" });
    socket.end(id);
    assert.deepEqual(await collect(job), [
      { type: "parsed" },
      { type: "status", status: status(7, 1024) },
      { type: "unwatched", file: "/tmp/pfg1/raw", description: "Print job of this file could not be watched" },
      { type: "done" },
    ]);
  });

  it("ends a single job with the service's error, while a group reports it and goes on", async () => {
    const { vp, socket } = await connected();
    const single = vp.print({ raw: "x" });
    const group = vp.printGroup([{ raw: "a" }, { raw: "b", printer: { dialog: true } }]);
    await tick();
    const [singleId, groupId] = socket.sent.map((m) => new TextDecoder().decode(m.subarray(m.length - 8)));
    assert.deepEqual([...socket.sent[1].subarray(0, 5)], [0x63, 0x70, 0x6a, 0x67, 0x02]);
    socket.text({ id: singleId, type: "error", data: "ClientPrintJob parsing error: Invalid printer type" });
    socket.end(singleId);
    socket.reply(groupId, { result: "Parsing OK. Starting printing" });
    socket.text({ id: groupId, type: "error", data: "Job 1 cancelled: User has cancelled the operation." });
    socket.reply(groupId, { ...status(9, 4096), client_job_index: 0 });
    socket.reply(groupId, { result: "ClientPrintJobGroup done" });
    socket.end(groupId);
    const [error] = await collect(single);
    assert.equal(error.message, "ClientPrintJob parsing error: Invalid printer type");
    assert.deepEqual(await collect(group), [
      { type: "parsed" },
      { type: "error", message: "Job 1 cancelled: User has cancelled the operation." },
      { type: "status", status: status(9, 4096), jobIndex: 0 },
      { type: "done" },
    ]);
  });

  it("seals file passwords with the connection's session certificate, asked for once", async () => {
    const { vp, socket } = await connected();
    const job = vp.print({ files: [{ name: "a.pdf", type: "pdf", data: "%PDF", password: "pw" }] });
    await tick();
    const [request] = socket.requests();
    assert.equal(request.type, "session_certificate");
    socket.text({ id: request.id, type: "error", data: "no authority" });
    socket.end(request.id);
    const [error] = await collect(job);
    assert.equal(error.message, "no authority");
    assert.equal(socket.sent.length, 1); // nothing printed without its password
  });
});

describe("streams of other requests", () => {
  it("gives scanned pages as Blobs without their id, and ends at the end message", async () => {
    const { vp, socket } = await connected();
    const pages = vp.scan({ scanner: "Noname frontend-tester (test:0)", resolution: 75, format: "png", mode: "gray" });
    const [request] = socket.requests();
    assert.deepEqual(JSON.parse(request.data), { scanner_name: "Noname frontend-tester (test:0)", resolution: 75, pixel_mode: 0, output_image_format: 1, enable_duplex: false, enable_feeder: false });
    socket.reply(request.id, { result: "Parsing OK. Starting scanning" });
    socket.binary([0x89, 0x50, 0x4e, 0x47], request.id);
    socket.binary([1, 2], "otherid1");
    socket.binary([], request.id);
    socket.end(request.id);
    const blobs = await collect(pages);
    assert.equal(blobs.length, 1);
    assert.equal(blobs[0].type, "image/png");
    assert.deepEqual([...new Uint8Array(await blobs[0].arrayBuffer())], [0x89, 0x50, 0x4e, 0x47]);
  });

  it("runs a serial session: open, data pieces, line queries, write, close", async () => {
    const { vp, socket } = await connected();
    const opening = vp.serial.open({ port: "/dev/pts/3", baudRate: 9600, end: "\n" });
    const [open] = socket.requests();
    assert.deepEqual(JSON.parse(open.data), { port: "/dev/pts/3", baud_rate: 9600, data_bits: 0, flow_control: 0, parity: 0, stop_bits: 0, end: "\n" });
    socket.reply(open.id, { result: "Open" });
    const session = await opening;
    session.write("hello");
    const cts = session.cts();
    session.setDtr(true);
    socket.reply(open.id, { cts: true });
    socket.reply(open.id, { data: "AB\nC" });
    assert.equal(await cts, true);
    const closing = session.close();
    socket.end(open.id);
    await closing;
    assert.deepEqual(await collect(session), ["AB\nC"]);
    // Nothing more goes out under the ended id: the service would start a new session with it.
    assert.throws(() => session.write("late"), { code: "closed" });
    await session.close();
    assert.deepEqual(socket.requests().slice(1).map((r) => [r.id === open.id, r.type, r.data]), [
      [true, "serial", '{"data":"hello"}'],
      [true, "serial", '{"cts":true}'],
      [true, "serial", '{"dtr":true}'],
      [true, "serial", '{"close":true}'],
    ]);
  });

  it("rejects line commands that the service would ignore", async () => {
    const { vp, socket } = await connected();
    const opening = vp.serial.open({ port: "/dev/pts/3", baudRate: 9600, flowControl: "hardware" });
    socket.reply(socket.requests()[0].id, { result: "Open" });
    const session = await opening;
    assert.throws(() => session.setRts(true), { code: "protocol" });
    await assert.rejects(session.dsr(), { code: "protocol" });
  });

  it("delivers printer events after the service's OK, and closes the subscription when the loop is left", async () => {
    const { vp, socket } = await connected();
    const watching = vp.printers.watch("deletion");
    const [request] = socket.requests();
    assert.equal(request.type, "on_printer_deletion");
    socket.reply(request.id, { result: "OK" });
    const events = await watching;
    socket.reply(request.id, { event: 4, update: { Name: "gone" } });
    for await (const event of events) {
      assert.deepEqual(event, { event: 4, update: { Name: "gone" } });
      break;
    }
    const close = socket.requests()[1];
    assert.deepEqual(close, { id: request.id, type: "on_printer_deletion", data: '{"close":true}' });
  });

  it("rejects a subscription the service refuses", async () => {
    const { vp, socket } = await connected();
    const watching = vp.printers.watch("creation");
    const [request] = socket.requests();
    socket.text({ id: request.id, type: "error", data: "The watcher is not running" });
    socket.end(request.id);
    await assert.rejects(watching, { code: "service", message: "The watcher is not running" });
  });
});
