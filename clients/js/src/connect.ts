// Opening the connection, and telling the page why it could not be opened. A browser reports
// every failed WebSocket alike (close code 1006), so after a failure the service's address is
// asked once more with a request the browser does report on: a POST without CORS resolves when
// the service answered over trusted TLS (it answers 400 to a request that is no upgrade), so the
// upgrade itself was refused; it fails when nothing listens or the certificate is not trusted.
import { type ConnectOptions, defaultUrl, Vellumport } from "./client.js";
import { VellumportError } from "./errors.js";

const fixTrust =
  "run `vellumport --reinstall-certificates` (or \"Reconfigure SSL Certificates...\" in its tray menu), then restart the browser";
const fixStart = "start Vellumport (its menu entry, or `systemctl --user start vellumport`)";

/** Opens a connection and checks the service's greeting. */
export function connect(options: ConnectOptions = {}): Promise<Vellumport> {
  const url = options.url ?? defaultUrl;
  const Socket = options.WebSocket ?? globalThis.WebSocket;
  if (!Socket) return Promise.reject(new TypeError("No WebSocket here: pass one in the options"));
  const timeout = options.timeout ?? 60000;
  return new Promise<Vellumport>((resolve, reject) => {
    const socket = new Socket(url);
    socket.binaryType = "arraybuffer";
    let timer: ReturnType<typeof setTimeout> | undefined;
    const fail = (error: Promise<VellumportError> | VellumportError) => {
      clearTimeout(timer);
      socket.onmessage = socket.onclose = socket.onerror = null;
      socket.close();
      Promise.resolve(error).then(reject);
    };
    if (timeout > 0)
      timer = setTimeout(
        () => fail(new VellumportError("timeout", `The service at ${url} did not answer within ${timeout} ms`)),
        timeout,
      );
    socket.onmessage = (event) => {
      let greeting: any;
      try {
        greeting = JSON.parse(String(event.data));
      } catch {
        // reported below
      }
      if (greeting?.connection !== "CONNECTED" || typeof greeting.version !== "string") {
        fail(new VellumportError("protocol", `The service at ${url} did not greet as expected: ${String(event.data)}`));
        return;
      }
      clearTimeout(timer);
      socket.onmessage = socket.onclose = socket.onerror = null;
      resolve(new Vellumport(socket, url, greeting.version));
    };
    socket.onclose = () => fail(diagnose(url));
  });
}

async function diagnose(url: string): Promise<VellumportError> {
  if (await localNetworkDenied())
    return new VellumportError(
      "local-network-denied",
      "The browser does not let this site reach the service on this computer: the local network access permission was denied. Allow it in the site's settings (the icon left of the address) and reload the page.",
    );
  const origin = typeof location !== "undefined" ? location.origin : "this page";
  const address = url.replace(/^ws/, "http");
  try {
    await fetch(address, { method: "POST", mode: "no-cors", body: "", cache: "no-store", credentials: "omit" });
    return new VellumportError(
      "site-refused",
      `The service at ${url} refused this site (${origin}): it is not on the service's allow list, or the user blocked it. The user allows a site when the service asks, in its site manager, or with \`vellumport --allow-site=${origin}\`.`,
    );
  } catch (error: any) {
    const cause = String(error?.cause?.code ?? error?.cause?.message ?? "");
    if (/ECONNREFUSED/.test(cause)) return new VellumportError("not-running", `Nothing answers at ${url}: ${fixStart}.`);
    if (/CERT|SSL|TLS|SELF_SIGNED|VERIFY/i.test(cause))
      return new VellumportError(
        "untrusted",
        `The service's certificate at ${url} is not trusted, so the secure connection failed: ${fixTrust}.`,
      );
    return new VellumportError(
      "unreachable",
      `Could not reach the service at ${url}. Either it is not running (${fixStart}) or this browser does not trust its certificate authority (${fixTrust}). Opening ${address}/ in a tab tells which: a certificate warning means the authority is not trusted.`,
    );
  }
}

/**
 * Whether the browser's local network access permission for this site is denied. Pages of this
 * computer itself need no such permission (the browser may still report it as denied for them).
 */
async function localNetworkDenied(): Promise<boolean> {
  const permissions = typeof navigator !== "undefined" ? navigator.permissions : undefined;
  const host = typeof location !== "undefined" ? location.hostname : "";
  if (!permissions || !host || /^(localhost|127(\.\d+){3}|\[::1\])$/.test(host) || host.endsWith(".localhost")) return false;
  for (const name of ["loopback-network", "local-network-access", "local-network"]) {
    try {
      return (await permissions.query({ name } as unknown as PermissionDescriptor)).state === "denied";
    } catch {
      // Not a permission of this browser; try the next name.
    }
  }
  return false;
}
