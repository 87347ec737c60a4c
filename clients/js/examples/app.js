// A page that uses every part of the library. The service address may be given as ?service=.
import { connect, VellumportError } from "vellumport";

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
$("url").value = params.get("service") ?? "wss://localhost:24443";

let vp;
let watcher;
let serial;

function log(text, error = false) {
  const item = document.createElement("li");
  item.textContent = text;
  if (error) item.className = "error";
  $("log").append(item);
  item.scrollIntoView({ block: "nearest" });
}

function status(text, kind) {
  $("status").textContent = text;
  $("status").className = kind;
}

// Every handler reports the service's own text, or the library's explanation of a connection failure.
function guarded(action) {
  return async (event) => {
    event?.preventDefault();
    try {
      await action();
    } catch (error) {
      log(error instanceof VellumportError ? `${error.code}: ${error.message}` : String(error), true);
    }
  };
}

function enable(on) {
  for (const id of ["list-printers", "watch", "print-raw", "print-file", "print-text", "serial-open", "scan"]) $(id).disabled = !on;
}

$("connection").addEventListener(
  "submit",
  guarded(async () => {
    vp?.close();
    status("Connecting...", "idle");
    try {
      vp = await connect({ url: $("url").value });
    } catch (error) {
      status(error.code === "site-refused" ? "This site is not allowed" : "Not connected", "error");
      throw error;
    }
    status(`Connected to version ${vp.version}`, "ok");
    enable(true);
    vp.addEventListener("close", () => {
      status("Connection ended", "error");
      enable(false);
    });
    vp.addEventListener("stray", (event) => log(`service: ${event.detail.data}`, true));
    await vp.ping();
    log(`ping answered by ${await vp.about()}`);
    await Promise.all([listPrinters(), listPorts(), listScanners()]);
  }),
);

async function listPrinters() {
  const names = await vp.printers.list();
  const select = $("printers");
  select.replaceChildren(new Option("(default printer)", ""), ...names.map((name) => new Option(name, name)));
  log(`printers: ${names.join(", ") || "none"}`);
}
$("list-printers").addEventListener("click", guarded(listPrinters));

$("watch").addEventListener(
  "change",
  guarded(async () => {
    if (!$("watch").checked) return watcher?.close();
    watcher = await vp.printers.watch("modification");
    log("watching printer changes");
    for await (const change of watcher) log(`printer ${change.update.Name ?? change.update.Caption}: event ${change.event}`);
    log("stopped watching");
  }),
);

function printer() {
  return $("printers").value ? { name: $("printers").value } : "default";
}

async function follow(job) {
  for await (const event of job) {
    if (event.type === "parsed") log("job accepted");
    else if (event.type === "status") log(`job ${event.status.id}: ${event.status["state-description"] ?? event.status.state}`);
    else if (event.type === "unwatched") log(`${event.file}: ${event.description}`);
    else if (event.type === "done") log("ClientPrintJob done");
  }
}

$("print-raw").addEventListener(
  "click",
  guarded(() => follow(vp.print({ printer: printer(), raw: $("raw").value, copies: Number($("copies").value) }))),
);

$("print-file").addEventListener(
  "click",
  guarded(async () => {
    const file = $("file").files[0];
    if (!file) throw new Error("Choose a file first");
    const options = { name: file.name, data: file, type: $("file-type").value };
    if ($("range").value) options.range = $("range").value;
    if ($("password").value) options.password = $("password").value;
    await follow(vp.print({ printer: printer(), files: [options] }));
  }),
);

$("print-text").addEventListener(
  "click",
  guarded(() =>
    follow(vp.print({ printer: printer(), files: [{ name: "note.txt", type: "text", data: $("raw").value, fontSize: 14, alignment: "center" }] })),
  ),
);

async function listPorts() {
  const ports = await vp.serial.list();
  $("ports").replaceChildren(...ports.map((port) => new Option(port, port)));
}

$("serial-open").addEventListener(
  "click",
  guarded(async () => {
    serial = await vp.serial.open({ port: $("ports").value, baudRate: Number($("baud").value) });
    log(`${$("ports").value} open`);
    $("serial-send").disabled = $("serial-close").disabled = false;
    for await (const text of serial) log(`received: ${JSON.stringify(text)}`);
    log("port closed");
    $("serial-send").disabled = $("serial-close").disabled = true;
  }),
);
$("serial-send").addEventListener("click", guarded(() => serial.write($("serial-text").value + "\r\n")));
$("serial-close").addEventListener("click", guarded(() => serial.close()));

async function listScanners() {
  const scanners = await vp.scanners.list();
  $("scanners").replaceChildren(...scanners.map((name) => new Option(name, name)));
}

$("scan").addEventListener(
  "click",
  guarded(async () => {
    let count = 0;
    for await (const page of vp.scan({ scanner: $("scanners").value, resolution: Number($("dpi").value), format: "png" })) {
      const image = new Image();
      image.src = URL.createObjectURL(page);
      $("pages").append(image);
      log(`page ${++count}: ${page.size} bytes`);
    }
    log(`scan done, ${count} page(s)`);
  }),
);
