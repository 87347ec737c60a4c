// The parts of the end-to-end run: the private test environment (cupsd and its capture server),
// the headless service in a throwaway home whose NSS database trusts it, an https server for the
// example page with a test authority of its own, and Debian's Chromium.
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import { ReadStream } from "node:tty";
import { createServer as createHttpsServer } from "node:https";
import { createServer as createTcpServer, connect as tcpConnect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const packageRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const repoRoot = resolve(packageRoot, "../..");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((done, fail) => {
    const server = createTcpServer();
    server.on("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

function accepts(port) {
  return new Promise((done) => {
    const socket = tcpConnect(port, "127.0.0.1");
    socket.on("connect", () => {
      socket.destroy();
      done(true);
    });
    socket.on("error", () => done(false));
  });
}

/** The service's executable: VLPT_EXECUTABLE, else build/vellumport, built when missing. */
export function serviceExecutable() {
  if (process.env.VLPT_EXECUTABLE) return process.env.VLPT_EXECUTABLE;
  const built = join(repoRoot, "build/vellumport");
  if (!existsSync(built)) {
    const result = spawnSync(join(repoRoot, "scripts/build.sh"), {
      stdio: "inherit",
      env: { CMAKE_BUILD_PARALLEL_LEVEL: "4", ...process.env },
    });
    if (result.status !== 0) throw new Error("scripts/build.sh failed");
  }
  return built;
}

export function chromiumPath() {
  for (const candidate of [process.env.CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"])
    if (candidate && existsSync(candidate)) return candidate;
  throw new Error("Debian's chromium is not installed (scripts/install-deps.sh installs it)");
}

export class Environment {
  constructor() {
    this.root = mkdtempSync(join(tmpdir(), "vlpt-js-e2e-"));
    // As root, CUPS's backends (user lp) must pass through to the private cupsd's folder.
    chmodSync(this.root, 0o711);
    for (const folder of ["home", "install", "tmp", "browser", "root/usr/local/share/ca-certificates", "root/usr/share/ca-certificates", "root/etc/ssl/certs"])
      mkdirSync(join(this.root, folder), { recursive: true });
    writeFileSync(join(this.root, "pkexec"), "#!/bin/sh\nexit 126\n");
    chmodSync(join(this.root, "pkexec"), 0o700);
    this.testenv = join(this.root, "testenv");
    this.processes = [];
  }

  /** The variables every child gets: everything it may touch lies in the throwaway folder. */
  childEnv(extra = {}) {
    const env = { ...process.env };
    for (const name of ["LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "VLPT_VAULT_PASSWORD"])
      delete env[name];
    return {
      ...env,
      HOME: join(this.root, "home"),
      TMPDIR: join(this.root, "tmp"),
      VLPT_INSTALL_DIR: join(this.root, "install"),
      VLPT_SYSTEM_ROOT: join(this.root, "root"),
      VLPT_PKEXEC: join(this.root, "pkexec"),
      VLPT_TESTENV: this.testenv,
      CUPS_SERVER: join(this.testenv, "cups/cups.sock"),
      SANE_CONFIG_DIR: join(this.testenv, "sane"),
      ...extra,
    };
  }

  startPrinting() {
    // Stopped at the end even when the start fails half-way.
    this.printing = true;
    execFileSync(join(repoRoot, "scripts/testenv.sh"), ["start", this.testenv], { stdio: ["ignore", "ignore", "inherit"] });
  }

  /** Configures and starts the headless service; resolves once it serves its port. */
  async startService(allowedOrigin) {
    const exe = serviceExecutable();
    this.servicePort = await freePort();
    const run = (args) => execFileSync(exe, args, { env: this.childEnv(), stdio: ["ignore", "pipe", "pipe"], timeout: 120000 }).toString();
    run([`--Port=${this.servicePort}`]);
    run([`--allow-site=${allowedOrigin}`]);
    const service = spawn(exe, ["--headless"], { env: this.childEnv(), stdio: ["ignore", "pipe", "pipe"] });
    this.service = service;
    this.serviceOutput = "";
    service.stdout.on("data", (chunk) => (this.serviceOutput += chunk));
    service.stderr.on("data", (chunk) => (this.serviceOutput += chunk));
    this.processes.push(service);
    for (let i = 0; i < 1200 && service.exitCode === null; i++) {
      if (await accepts(this.servicePort)) return;
      await sleep(50);
    }
    throw new Error(`The service did not start:\n${this.serviceOutput}`);
  }

  /**
   * An https server for the package folder (the example page and the bundle), with a
   * certificate of a test authority that is added to the same NSS database the service set up.
   */
  async startPageServer() {
    const pki = join(this.root, "page-pki");
    mkdirSync(pki);
    const ssl = (...args) => execFileSync("openssl", args, { cwd: pki, stdio: "ignore" });
    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Example page test authority", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign");
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "page.key", "-out", "page.csr", "-subj", "/CN=localhost");
    writeFileSync(join(pki, "ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    ssl("x509", "-req", "-in", "page.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "page.pem", "-days", "2", "-extfile", "ext");
    const databases = [".pki/nssdb", ".local/share/pki/nssdb"].map((d) => join(this.root, "home", d)).filter((d) => existsSync(join(d, "cert9.db")));
    if (databases.length === 0) throw new Error(`The service made no NSS database in the test home:\n${this.serviceOutput}`);
    for (const database of databases)
      execFileSync("certutil", ["-A", "-d", `sql:${database}`, "-n", "example-page-test-authority", "-t", "C,,", "-i", join(pki, "ca.pem")]);

    const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".json": "application/json" };
    this.pageServer = createHttpsServer({ key: readFileSync(join(pki, "page.key")), cert: readFileSync(join(pki, "page.pem")) }, (request, response) => {
      const path = decodeURIComponent(new URL(request.url, "https://x").pathname);
      const file = normalize(join(packageRoot, path.endsWith("/") ? path + "index.html" : path));
      if (!file.startsWith(packageRoot + "/") || !existsSync(file)) {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" });
      response.end(readFileSync(file));
    });
    this.pagePort = this.pagePort ?? (await freePort());
    await new Promise((done) => this.pageServer.listen(this.pagePort, "127.0.0.1", done));
  }

  /** Debian's Chromium through playwright-core, with a fresh profile and the test home's NSS database. */
  async launchBrowser() {
    const { chromium } = await import("playwright-core");
    this.context = await chromium.launchPersistentContext(join(this.root, "browser"), {
      executablePath: chromiumPath(),
      headless: true,
      // The sandbox cannot run as root; playwright passes --no-sandbox without it.
      chromiumSandbox: process.getuid?.() !== 0,
      args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
      env: this.childEnv(),
      viewport: { width: 1100, height: 900 },
    });
    return this.context;
  }

  /** A socat pty pair; resolves with the two device paths once socat relays between them. */
  async ptyPair() {
    const socat = spawn("socat", ["-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"], { stdio: ["ignore", "ignore", "pipe"] });
    this.processes.push(socat);
    let log = "";
    socat.stderr.on("data", (chunk) => (log += chunk));
    for (let i = 0; i < 200 && !log.includes("starting data transfer"); i++) await sleep(25);
    const paths = [...log.matchAll(/ N PTY is (\S+)/g)].map((match) => match[1]);
    if (paths.length !== 2) throw new Error(`socat made no pty pair: ${log}`);
    return paths;
  }

  /** What arrives at a pty until `until` is among it (read through a tty handle, not a blocking read). */
  readDevice(path, until) {
    const stream = new ReadStream(openSync(path, "r"));
    let text = "";
    return new Promise((done, fail) => {
      const timer = setTimeout(() => fail(new Error(`nothing came to ${path}: ${JSON.stringify(text)}`)), 60000);
      stream.on("data", (chunk) => {
        text += chunk.toString("latin1");
        if (!text.includes(until)) return;
        clearTimeout(timer);
        stream.destroy();
        done(text);
      });
    });
  }

  writeDevice(path, text) {
    writeFileSync(path, text);
  }

  /** The bytes of every capture of a queue of the private cupsd. */
  captures(queue) {
    const folder = join(this.testenv, "capture", queue);
    if (!existsSync(folder)) return [];
    return execFileSync("find", [folder, "-name", "*.bin", "-type", "f"]).toString().split("\n").filter(Boolean).map((file) => readFileSync(file));
  }

  async stop() {
    await this.context?.close().catch(() => undefined);
    this.pageServer?.close();
    for (const child of this.processes) {
      if (child.exitCode !== null) continue;
      child.kill("SIGTERM");
      for (let i = 0; i < 100 && child.exitCode === null; i++) await sleep(50);
      if (child.exitCode === null) child.kill("SIGKILL");
    }
    if (this.printing) spawnSync(join(repoRoot, "scripts/testenv.sh"), ["stop", this.testenv], { stdio: "ignore" });
    rmSync(this.root, { recursive: true, force: true });
  }
}
