// The bytes the builders make, against the worked examples of the wire format and an
// independent ZIP reader (Python's zipfile).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { describe, it } from "node:test";
import { unzipSync } from "fflate";
import {
  binaryMessage,
  buildJobContainer,
  fileDescriptor,
  groupContainer,
  jobContainer,
  printerJson,
  rawData,
} from "../../dist/index.js";

const bytes = (text) => new TextEncoder().encode(text);
const hex = (data) => Buffer.from(data).toString("hex");
const text = (data) => Buffer.from(data).toString("latin1");

describe("ClientPrintJob container", () => {
  it("is the worked raw example byte for byte: PCC=2|^XA^XZ on the default printer", () => {
    const container = jobContainer(rawData(bytes("^XA^XZ"), 2), printerJson());
    assert.equal(hex(container), "0c000000" + hex(bytes("PCC=2|^XA^XZ")) + hex(bytes('{"type":0}')));
    assert.equal(container.length, 26);
    const message = binaryMessage("job", container, "00000001");
    assert.equal(message.length, 40);
    assert.equal(hex(message), "63706a02" + hex(container) + "0000" + hex(bytes("00000001")));
  });

  it("builds the same bytes through the job description", async () => {
    const container = await buildJobContainer({ raw: "^XA^XZ", copies: 2 });
    assert.equal(hex(container), hex(jobContainer(bytes("PCC=2|^XA^XZ"), '{"type":0}')));
    const single = await buildJobContainer({ raw: new Uint8Array([0, 0xff, 0x1b]), printer: "default" });
    assert.equal(hex(single), "03000000" + "00ff1b" + hex(bytes('{"type":0}')));
  });

  it("keeps raw bytes and large lengths exact", async () => {
    const data = new Uint8Array(70000).map((_, i) => i & 0xff);
    const container = await buildJobContainer({ raw: new Blob([data]) });
    assert.equal(hex(container.subarray(0, 4)), "70110100");
    assert.deepEqual(container.subarray(4, 70004), data);
    assert.equal(text(container.subarray(70004)), '{"type":0}');
  });

  it("refuses an id that is not 8 bytes", () => {
    assert.throws(() => binaryMessage("job", new Uint8Array(4), "1234567"), /8 bytes/);
    assert.throws(() => binaryMessage("job", new Uint8Array(4), "1234567é"), /8 bytes/);
  });
});

describe("file group container", () => {
  it("is the worked example: a ZIP of metadata.json and a.pdf", async () => {
    const pdf = bytes("%PDF-1.4 not really\n");
    const container = await buildJobContainer({ files: [{ name: "a.pdf", type: "pdf", data: pdf }] });
    const n = new DataView(container.buffer, container.byteOffset).getInt32(0, true);
    const zip = container.subarray(4, 4 + n);
    assert.equal(hex(zip.subarray(0, 4)), "504b0304");
    assert.equal(text(container.subarray(4 + n)), '{"type":0}');
    const entries = unzipSync(zip);
    assert.deepEqual(Object.keys(entries), ["metadata.json", "a.pdf"]);
    assert.equal(text(entries["metadata.json"]), '[{"file_name":"a.pdf","copies":1,"file_type":5}]');
    assert.deepEqual(entries["a.pdf"], pdf);

    // An independent reader sees the same archive.
    const listing = execFileSync(
      "python3",
      ["-c", "import sys,zipfile,io;z=zipfile.ZipFile(io.BytesIO(sys.stdin.buffer.read()));z.testzip();print([(i.filename,i.file_size) for i in z.infolist()]);print(z.read('metadata.json').decode())"],
      { input: zip },
    ).toString();
    assert.equal(listing, `[('metadata.json', 48), ('a.pdf', ${pdf.length})]\n[{"file_name":"a.pdf","copies":1,"file_type":5}]\n`);
  });

  it("puts a group file's members and their own metadata.json into the inner archive", async () => {
    const container = await buildJobContainer({
      printer: { name: "Office" },
      files: [{ name: "pages.zip", type: "group", range: "2-3", members: [{ name: "one.pdf", type: "pdf", data: "%PDF" }, { name: "two.png", data: "png" }] }],
    });
    const n = new DataView(container.buffer, container.byteOffset).getInt32(0, true);
    const outer = unzipSync(container.subarray(4, 4 + n));
    assert.equal(text(outer["metadata.json"]), '[{"file_name":"pages.zip","copies":1,"file_type":7,"range":"2-3"}]');
    const inner = unzipSync(outer["pages.zip"]);
    assert.equal(text(inner["metadata.json"]), '[{"file_name":"one.pdf","file_type":5},{"file_name":"two.png","file_type":1}]');
    assert.equal(text(inner["two.png"]), "png");
  });

  it("refuses names that leave the job, repeat, or take metadata.json's place", async () => {
    for (const name of ["", "../x", "a/../../x", "/etc/passwd", "metadata.json"])
      await assert.rejects(buildJobContainer({ files: [{ name, data: "x" }] }), TypeError, name);
    await assert.rejects(buildJobContainer({ files: [{ name: "a.txt", data: "1" }, { name: "a.txt", data: "2" }] }), /twice/);
    await assert.rejects(buildJobContainer({ files: [] }), TypeError);
  });
});

describe("job group container", () => {
  it("is the worked example: jobs of 26 and 40 bytes with an inclusive index", () => {
    const job0 = jobContainer(bytes("PCC=2|^XA^XZ"), '{"type":0}');
    const job1 = jobContainer(new Uint8Array(26).fill(0x41), '{"type":0}');
    assert.equal(job1.length, 40);
    const group = groupContainer([job0, job1]);
    const index = '[{"startIndex":0,"endIndex":25},{"startIndex":26,"endIndex":65}]';
    assert.equal(hex(group), "02000000" + "42000000" + hex(job0) + hex(job1) + hex(bytes(index)));
    const message = binaryMessage("group", group, "abcdefgh");
    assert.equal(hex(message.subarray(0, 5)), "63706a6702");
    assert.equal(hex(message.subarray(message.length - 10)), "0000" + hex(bytes("abcdefgh")));
  });

  it("is an empty index for no jobs", () => {
    assert.equal(hex(groupContainer([])), "00000000" + "00000000" + hex(bytes("[]")));
  });
});

describe("printer targets", () => {
  const cases = [
    [undefined, { type: 0 }],
    ["default", { type: 0 }],
    [{ name: "Labels" }, { type: 1, name: "Labels" }],
    [
      { name: "Office", duplex: "short-edge", paper: "Custom.100x150mm", tray: "Tray 2", useDefault: true },
      { type: 1, name: "Office", duplex: 3, paper: "Custom.100x150mm", tray: "Tray 2", use_default: true },
    ],
    [{ parallel: "/dev/usb/lp0" }, { type: 2, port: "/dev/usb/lp0" }],
    [
      { serial: { port: "/dev/ttyS0", baudRate: 9600 } },
      { type: 3, port: "/dev/ttyS0", baud_rate: 9600, data_bits: 0, flow_control: 0, parity: 0, stop_bits: 0 },
    ],
    [
      { serial: { port: "/dev/ttyUSB1", baudRate: 115200, dataBits: 5, parity: "space", stopBits: 1.5, flowControl: "fixed" } },
      { type: 3, port: "/dev/ttyUSB1", baud_rate: 115200, data_bits: 3, flow_control: 3, parity: 4, stop_bits: 1 },
    ],
    [{ network: { ip: "127.0.0.1", port: 9100 } }, { type: 4, port: 9100, ip: "127.0.0.1" }],
    [{ network: { dns: "printer.local", port: 9100 } }, { type: 4, port: 9100, dns: "printer.local" }],
    [{ dialog: true }, { type: 5 }],
  ];
  for (const [target, json] of cases)
    it(`${JSON.stringify(target)} reads as ${JSON.stringify(json)}`, () => assert.deepEqual(printerJson(target), json));

  it("refuses targets the service would refuse", () => {
    for (const target of [{ parallel: "" }, { network: { port: 9100 } }, { network: { ip: "1.2.3.4", port: 0 } }, { serial: { port: "/dev/ttyS0", baudRate: 0 } }, { serial: { port: "/dev/ttyS0", baudRate: 9600, stopBits: 3 } }, { name: "x", duplex: "both" }])
      assert.throws(() => printerJson(target), TypeError, JSON.stringify(target));
  });
});

describe("file descriptors", () => {
  const cases = [
    [{ name: "photo.png", data: "" }, { file_name: "photo.png", copies: 1, file_type: 1 }],
    [{ name: "photo.png", data: "", type: "image", copies: 3 }, { file_name: "photo.png", copies: 3, file_type: 0 }],
    [{ name: "letter.docx", data: "", type: "document" }, { file_name: "letter.docx", copies: 1, file_type: 2 }],
    [
      { name: "w.doc", data: "", type: "word", range: "1-2", reverse: true, manualDuplex: true, duplexMessage: "Turn" },
      { file_name: "w.doc", copies: 1, file_type: 3, manual_duplex: true, reverse: true, duplex_message: "Turn", range: "1-2" },
    ],
    [{ name: "s.xlsx", data: "", type: "excel", fromPage: 2, toPage: 0 }, { file_name: "s.xlsx", copies: 1, file_type: 4, from_page: 2, to_page: 0 }],
    [
      { name: "a.pdf", data: "", type: "pdf", grayscale: true, annotations: true, autoRotate: true, autoCenter: false, rotation: 270, sizing: "fit" },
      { file_name: "a.pdf", copies: 1, file_type: 5, grayscale: true, annotations: true, auto_rotate: true, auto_center: false, rotation: 3, sizing: 1 },
    ],
    [
      { name: "t.txt", data: "", type: "text", fontName: "DejaVu Sans Mono", color: "#ff0000", fontSize: 12, margins: { left: 1, top: 0.25, right: 1, bottom: 0 }, bold: true, italic: false, underline: true, strikethrough: false, alignment: "justify", orientation: "landscape" },
      { file_name: "t.txt", copies: 1, file_type: 6, font_name: "DejaVu Sans Mono", color: "#ff0000", font_size: 12, margin_left: 1, margin_top: 0.25, margin_right: 1, margin_bottom: 0, bold: true, italic: false, underline: true, strikethrough: false, alignment: 3, orientation: 1 },
    ],
    [{ name: "p.tif", data: "", type: "tiff", rotation: 90, sizing: "actual", autoCenter: true }, { file_name: "p.tif", copies: 1, file_type: 8, auto_center: true, rotation: 1, sizing: 0 }],
  ];
  for (const [file, json] of cases)
    it(`${file.type ?? "auto"} ${file.name}`, () => assert.deepEqual(fileDescriptor(file), json));

  it("carries a sealed password only for the kinds that open protected files", () => {
    assert.equal(fileDescriptor({ name: "a.pdf", data: "", type: "pdf" }, "U0VBTEVE").password, "U0VBTEVE");
    assert.equal(fileDescriptor({ name: "s.xls", data: "", type: "excel" }, "U0VBTEVE").password, "U0VBTEVE");
    assert.equal(fileDescriptor({ name: "t.txt", data: "", type: "text" }, "U0VBTEVE").password, undefined);
  });

  it("refuses copies below one and options out of range", () => {
    for (const file of [{ name: "a", data: "", copies: 0 }, { name: "a", data: "", copies: 1.5 }, { name: "a", data: "", type: "pdf", rotation: 45 }, { name: "a", data: "", type: "text", alignment: "middle" }, { name: "a", data: "", type: "postscript" }])
      assert.throws(() => fileDescriptor(file), TypeError, JSON.stringify(file));
  });
});
