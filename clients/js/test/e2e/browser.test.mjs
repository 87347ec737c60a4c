// The example page in real headless Chromium against the real headless service: connect, ping,
// list printers, a raw job printed on the private cupsd and followed to "ClientPrintJob done",
// and the refusal of a site that is not allowed.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { Environment, freePort, packageRoot } from "./harness.mjs";

const screenshot = join(packageRoot, "test-output/example-page.png");

// A one-page PDF, encrypted by qpdf with a user password.
function lockedPdf(folder, password) {
  const content = "BT /F1 24 Tf 20 100 Td (Locked) Tj ET";
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  let pdf = "%PDF-1.4\n";
  const offsets = objects.map((body, i) => {
    const at = pdf.length;
    pdf += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n` + offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("");
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  writeFileSync(join(folder, "plain.pdf"), pdf);
  execFileSync("qpdf", ["--encrypt", password, "owner-of-the-test", "256", "--", join(folder, "plain.pdf"), join(folder, "locked.pdf")]);
  return readFileSync(join(folder, "locked.pdf"));
}

describe("the example page in Chromium with the service", { timeout: 300000 }, () => {
  const env = new Environment();
  let context;
  let serviceUrl;
  let allowed;

  before(async () => {
    env.pagePort = await freePort();
    allowed = `https://localhost:${env.pagePort}`;
    env.startPrinting();
    await env.startService(allowed);
    await env.startPageServer();
    context = await env.launchBrowser();
    serviceUrl = `wss://localhost:${env.servicePort}`;
  });
  after(() => env.stop());

  it("connects, pings, lists the printers and prints a raw job to its end", async () => {
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    await page.goto(`${allowed}/examples/?service=${encodeURIComponent(serviceUrl)}`);
    await page.click("#connect");
    await page.waitForSelector("#status.ok", { timeout: 60000 });
    assert.match(await page.textContent("#status"), /^Connected to version \d+\.\d+\.\d+\.\d+$/);
    await page.waitForSelector("#log li:has-text('printers:')");

    // The library itself, as a page's own script would call it.
    const direct = await page.evaluate(async (url) => {
      const { connect } = await import("vellumport");
      const vp = await connect({ url });
      const started = performance.now();
      await vp.ping();
      const result = { version: vp.version, pinged: performance.now() >= started, printers: await vp.printers.list(), about: await vp.about() };
      vp.close();
      return result;
    }, serviceUrl);
    assert.equal(direct.about, direct.version);
    assert.ok(direct.printers.includes("vlpt-raw"), direct.printers.join(","));

    // A raw job through the page's own controls.
    const marker = `^XA^FDjs-e2e-${Date.now()}^FS^XZ`;
    await page.selectOption("#printers", "vlpt-raw");
    await page.fill("#raw", marker);
    await page.fill("#copies", "2");
    await page.click("#print-raw");
    await page.waitForSelector("#log li:has-text('ClientPrintJob done')", { timeout: 120000 });
    const log = await page.$$eval("#log li", (items) => items.map((item) => item.textContent));
    const accepted = log.indexOf("job accepted");
    const statuses = log.filter((line) => /^job \d+: /.test(line));
    assert.ok(accepted >= 0, log.join("\n"));
    assert.ok(statuses.length > 0, log.join("\n"));
    assert.ok(log.indexOf(statuses[0]) > accepted && log.indexOf("ClientPrintJob done") > log.indexOf(statuses.at(-1)), log.join("\n"));
    assert.deepEqual(problems, []);

    // The copies prefix stays in the data and the data is sent once per copy.
    const expected = `PCC=2|${marker}`.repeat(2);
    assert.ok(env.captures("vlpt-raw").some((bytes) => bytes.toString("latin1") === expected), "no capture holds the job's bytes");

    mkdirSync(join(packageRoot, "test-output"), { recursive: true });
    await page.screenshot({ path: screenshot, fullPage: true });
    await page.close();
  });

  it("prints a protected PDF with the password sealed for the session certificate", async () => {
    const locked = [...lockedPdf(env.root, "open sesame ✓")];
    const page = await context.newPage();
    await page.goto(`${allowed}/examples/`);
    const outcome = await page.evaluate(
      async ([url, bytes]) => {
        const { connect } = await import("vellumport");
        const vp = await connect({ url });
        const stray = [];
        vp.addEventListener("stray", (event) => stray.push(event.detail.data));
        const print = async (password) => {
          const file = { name: "locked.pdf", type: "pdf", data: new Uint8Array(bytes), ...(password ? { password } : {}) };
          try {
            return (await vp.print({ printer: { name: "vlpt-pdf" }, files: [file] }).toArray()).map((event) => event.type);
          } catch (error) {
            return [error.code, error.message];
          }
        };
        const result = { right: await print("open sesame ✓"), none: await print(undefined), stray };
        vp.close();
        return result;
      },
      [serviceUrl, locked],
    );
    assert.deepEqual(outcome.stray, []);
    assert.equal(outcome.right[0], "parsed", JSON.stringify(outcome.right));
    assert.equal(outcome.right.at(-1), "done", JSON.stringify(outcome.right));
    assert.ok(outcome.right.includes("status"), JSON.stringify(outcome.right));
    // Without it the same file does not open: the password above did the work.
    assert.equal(outcome.none[0], "service", JSON.stringify(outcome.none));
    assert.match(outcome.none[1], /^Job cancelled: .*[Pp]assword/);
    await page.close();
  });

  it("scans a page from SANE's test backend into a Blob, and talks to a serial device", async () => {
    const [pagePort, devicePort] = await env.ptyPair();
    const page = await context.newPage();
    await page.goto(`${allowed}/examples/`);
    const pending = page.evaluate(
      async ([url, port]) => {
        const { connect } = await import("vellumport");
        const vp = await connect({ url });
        const scanners = await vp.scanners.list();
        const pages = await vp.scan({ scanner: scanners[0], resolution: 50, format: "png", mode: "gray" }).toArray();
        const first = new Uint8Array(await pages[0].arrayBuffer());
        const session = await vp.serial.open({ port, baudRate: 9600, end: "\n" });
        session.write("hello device\r\n");
        const received = [];
        for await (const text of session) {
          received.push(text);
          if (text.includes("\n")) break; // leaving the loop closes the session
        }
        await session.finished;
        vp.close();
        return { scanners, count: pages.length, type: pages[0].type, head: [...first.subarray(0, 8)], received };
      },
      [serviceUrl, pagePort],
    );
    const device = await env.readDevice(devicePort, "\n");
    assert.equal(device, "hello device\r\n");
    await env.writeDevice(devicePort, "pong from device\n");
    const outcome = await pending;
    assert.ok(outcome.scanners.length >= 1, JSON.stringify(outcome.scanners));
    assert.equal(outcome.count, 1);
    assert.equal(outcome.type, "image/png");
    assert.deepEqual(outcome.head, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.deepEqual(outcome.received, ["pong from device\n"]);
    await page.close();
  });

  it("tells a site that is not allowed that the service refused it, and an empty port that nothing answers", async () => {
    const page = await context.newPage();
    // Same page, other origin: 127.0.0.1 is not the allowed localhost.
    await page.goto(`https://127.0.0.1:${env.pagePort}/examples/`);
    const failures = await page.evaluate(
      async ([url, closed]) => {
        const { connect } = await import("vellumport");
        const attempt = (target) => connect({ url: target }).then(() => null, (error) => ({ code: error.code, message: error.message }));
        return [await attempt(url), await attempt(closed)];
      },
      [serviceUrl, `wss://localhost:${await freePort()}`],
    );
    assert.equal(failures[0]?.code, "site-refused", JSON.stringify(failures[0]));
    assert.match(failures[0].message, new RegExp(`--allow-site=https://127\\.0\\.0\\.1:${env.pagePort}`));
    assert.equal(failures[1]?.code, "unreachable", JSON.stringify(failures[1]));
    await page.close();
  });
});
