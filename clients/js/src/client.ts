// The connection to the service: the greeting, request ids, routing of replies, and one method
// per operation of the protocol.
import { sealPassword } from "./envelope.js";
import { VellumportError } from "./errors.js";
import {
  binaryMessage,
  buildJobContainer,
  groupContainer,
  type FlowControl,
  type PrintJob,
  type SerialLine,
  serialLineJson,
} from "./job.js";
import { MessageStream } from "./stream.js";

export const defaultUrl = "wss://localhost:24443";

export interface ConnectOptions {
  /** The service's address; default "wss://localhost:24443". */
  url?: string;
  /**
   * Milliseconds to wait for the greeting; default 60000, 0 waits for ever. An unknown site
   * waits while the user answers the service's question about it.
   */
  timeout?: number;
  /** A WebSocket class where there is no global one (Node: the "ws" package). */
  WebSocket?: new (url: string) => WebSocket;
}

/** One snapshot of a spooler job. Members the service did not learn are null. */
export interface JobStatus {
  id: number;
  state: number | null;
  "state-description": string | null;
  "completed-pages": number | null;
  "date-completed": string | null;
  "date-creation": string | null;
  "date-processing": string | null;
  name: string | null;
  printer: string | null;
  "total-pages": number | null;
  user: string | null;
  paper: string | null;
  priority: number | null;
}

/**
 * What a print job reports, in order: "parsed" once, then a "status" per change of each of its
 * spooler jobs (or "unwatched" for a file whose spooler job could not be followed), then
 * "done". In a group each carries the index of its job; a job of a group that fails gives an
 * "error" event and the others go on. A single job that fails ends its iteration with the
 * service's error.
 */
export type PrintEvent =
  | { type: "parsed" }
  | { type: "status"; status: JobStatus; jobIndex?: number }
  | { type: "unwatched"; file: string; description: string; jobIndex?: number }
  | { type: "error"; message: string }
  | { type: "done" }
  | { type: "message"; data: unknown };

/** The basic printer description of "printers.details()". */
export interface PrinterSummary {
  name: string;
  default: boolean;
  XDPI: number;
  YDPI: number;
  isLocal: boolean;
  isNetwork: boolean;
  isShared: boolean;
  connected: boolean;
  BIDIEnabled: boolean;
  trays: string[];
  papers: string[];
  port: string;
  duplex: boolean;
}

/** The complete printer record (85 members, null where unknown). */
export type PrinterRecord = Record<string, string | number | boolean | null | Array<string | number>>;

/** A printer event: `event` holds the change flags (1 added, 2 changed, 4 deleted). */
export interface PrinterEvent {
  event: number;
  update: PrinterRecord;
}

export type PrinterEventKind = "creation" | "modification" | "deletion";

/** No printer of the name asked for. */
export type NoPrinter = Record<string, never>;

export interface PrinterRequests {
  /** The names of the installed printers. */
  list(): Promise<string[]>;
  /** Basic descriptions of every printer, or with `name` of that one printer ({} when there is none). */
  details(options?: { complete?: false }): Promise<PrinterSummary[]>;
  details(options: { name: string; complete?: false }): Promise<PrinterSummary | NoPrinter>;
  /** The complete records. */
  details(options: { complete: true }): Promise<PrinterRecord[]>;
  details(options: { name: string; complete: true }): Promise<PrinterRecord | NoPrinter>;
  /** Subscribes to printers added, changed or deleted; resolves once the service has agreed. */
  watch(kind: PrinterEventKind): Promise<Subscription<PrinterEvent>>;
}

export interface ScanOptions {
  /** A name from `scanners.list()`. */
  scanner: string;
  /** Dots per inch. */
  resolution: number;
  /** Default "color". */
  mode?: "gray" | "color";
  /** Default "jpeg". */
  format?: "jpeg" | "png" | "tiff";
  duplex?: boolean;
  feeder?: boolean;
  /** Pages to take from the feeder; all when omitted. */
  feederCount?: number;
}

export interface SerialOptions extends SerialLine {
  /** Received data is delivered in pieces that end with this; default "\r\n". */
  end?: string;
}

export interface SessionCertificate {
  /** PEM. */
  certificate: string;
  /** PEM of the RSA public key (PKCS#1). */
  publicKey: string;
}

interface Route {
  message(data: any): void;
  error(text: string): void;
  binary?(bytes: Uint8Array): void;
  end(): void;
  closed(error: VellumportError): void;
}

const scanTypes = { jpeg: "image/jpeg", png: "image/png", tiff: "image/tiff" } as const;
const decoder = new TextDecoder();

/**
 * An open connection. Made by `connect()`; every method sends one request with an id of its
 * own. The instance is an EventTarget: "close" when the connection ends, "stray" (a
 * `StrayEvent` whose detail is the message) for what the service sends under no request's id,
 * such as the error about a file password it could not decrypt.
 */
export class Vellumport extends EventTarget {
  /** The service's version, from its greeting. */
  readonly version: string;
  readonly url: string;
  readonly printers: PrinterRequests = {
    list: () => this.result("printers_list"),
    details: ((options: { name?: string; complete?: boolean } = {}) =>
      this.result("printers_complete_list", {
        detail_level: options.complete ? 1 : 0,
        ...(options.name !== undefined ? { printer_name: options.name } : {}),
      })) as PrinterRequests["details"],
    watch: (kind) => this.subscribe(kind),
  };
  readonly serial = {
    /** The serial ports of the machine. */
    list: (): Promise<string[]> => this.result("serial_ports_list"),
    /** Opens a port; resolves once it is open. */
    open: (options: SerialOptions): Promise<SerialSession> => this.openSerial(options),
  };
  readonly scanners = {
    /** The scanners' names. */
    list: (): Promise<string[]> => this.result("scanner_list"),
  };

  private readonly socket: WebSocket;
  private readonly routes = new Map<string, Route>();
  private counter = 0;
  private certificate?: Promise<SessionCertificate>;

  /** @internal */
  constructor(socket: WebSocket, url: string, version: string) {
    super();
    this.socket = socket;
    this.url = url;
    this.version = version;
    socket.onmessage = (event) => this.receive(event.data);
    socket.onclose = () => {
      const error = new VellumportError("closed", "The connection to the service has ended");
      for (const route of this.routes.values()) route.closed(error);
      this.routes.clear();
      this.dispatchEvent(new Event("close"));
    };
  }

  /** True while the connection is open. */
  get open(): boolean {
    return this.socket.readyState === 1;
  }

  close(): void {
    this.socket.close();
  }

  /** Answers once the service has answered. */
  async ping(): Promise<void> {
    await this.request("ping");
  }
  /** The service's version text. */
  about(): Promise<string> {
    return this.result("about");
  }
  update(): Promise<string> {
    return this.result("update");
  }
  /** The names of the fonts installed on the machine, sorted. */
  fonts(): Promise<string[]> {
    return this.result("fonts_list");
  }
  /** This connection's session certificate; the same for every call on one connection. */
  sessionCertificate(): Promise<SessionCertificate> {
    this.certificate ??= this.result<SessionCertificate>("session_certificate");
    return this.certificate;
  }
  /** Encrypts a file password for this connection; `print` does it for the `password` of each file. */
  async sealPassword(password: string): Promise<string> {
    return sealPassword(password, (await this.sessionCertificate()).certificate);
  }

  /** Prints one job; the stream reports its statuses until the service says it is done. */
  print(job: PrintJob): MessageStream<PrintEvent> {
    return this.sendJobs("job", [job]);
  }
  /** Prints several jobs in one message, each through its own printer; events carry `jobIndex`. */
  printGroup(jobs: PrintJob[]): MessageStream<PrintEvent> {
    return this.sendJobs("group", jobs);
  }

  /** Scans; the stream gives each page as a Blob, in the order the scanner delivers them. */
  scan(options: ScanOptions): MessageStream<Blob> {
    const type = scanTypes[options.format ?? "jpeg"];
    const stream = new MessageStream<Blob>();
    this.route(
      this.nextId(),
      {
        message: () => undefined,
        error: (text) => stream.end(new VellumportError("service", text)),
        binary: (bytes) => {
          if (bytes.length > 0) stream.push(new Blob([bytes as BlobPart], { type }));
        },
        end: () => stream.end(),
        closed: (error) => stream.end(error),
      },
      "scan_job",
      {
        scanner_name: options.scanner,
        resolution: options.resolution,
        pixel_mode: options.mode === "gray" ? 0 : 1,
        output_image_format: options.format === "png" ? 1 : options.format === "tiff" ? 2 : 0,
        enable_duplex: options.duplex ?? false,
        enable_feeder: options.feeder ?? false,
        ...(options.feederCount !== undefined ? { feeder_count: options.feederCount } : {}),
      },
    );
    return stream;
  }

  /** Sends any request and resolves with the data of its last message. */
  request<T = unknown>(type: string, data: object = {}): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      let answer: any;
      let failed = false;
      this.route(
        this.nextId(),
        {
          message: (value) => (answer = value),
          error: (text) => {
            failed = true;
            reject(new VellumportError("service", text));
          },
          end: () => (failed ? undefined : resolve(answer)),
          closed: reject,
        },
        type,
        data,
      );
    });
  }

  private async result<T>(type: string, data: object = {}): Promise<T> {
    return ((await this.request<{ result: T }>(type, data)) ?? ({} as { result: T })).result;
  }

  private nextId(): string {
    // Eight characters: the length a binary message's id must have, used for every request so
    // that binary replies can be matched the same way.
    return (++this.counter).toString(36).padStart(8, "0");
  }

  private route(id: string, route: Route, type?: string, data?: object): void {
    if (!this.open) {
      route.closed(new VellumportError("closed", "The connection to the service has ended"));
      return;
    }
    this.routes.set(id, route);
    if (type !== undefined) this.sendText(id, type, data ?? {});
  }

  private sendText(id: string, type: string, data: object): void {
    this.socket.send(JSON.stringify({ id, type, data: JSON.stringify(data) }));
  }

  private receive(data: string | ArrayBuffer): void {
    if (typeof data !== "string") {
      const bytes = new Uint8Array(data);
      const route = this.routes.get(decoder.decode(bytes.subarray(bytes.length - 8)));
      route?.binary?.(bytes.subarray(0, bytes.length - 8));
      return;
    }
    let message: any;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    const route = this.routes.get(String(message.id));
    if (!route) {
      this.dispatchEvent(new StrayEvent(message));
      return;
    }
    if (message.type === "error") route.error(String(message.data));
    else if (message.last === true) {
      this.routes.delete(String(message.id));
      route.end();
    } else route.message(message.data);
  }

  private sendJobs(kind: "job" | "group", jobs: PrintJob[]): MessageStream<PrintEvent> {
    const stream = new MessageStream<PrintEvent>();
    const id = this.nextId();
    let parsed = false;
    const route: Route = {
      message: (data) => {
        if (data?.result === "Parsing OK. Starting printing") {
          parsed = true;
          stream.push({ type: "parsed" });
        } else if (data?.result === "ClientPrintJob done" || data?.result === "ClientPrintJobGroup done")
          stream.push({ type: "done" });
        else if (data?.id === -1 && typeof data.description === "string")
          stream.push({ type: "unwatched", file: data.file, description: data.description, ...indexOf(data) });
        else if (typeof data?.id === "number") {
          const { client_job_index: _, ...status } = data;
          stream.push({ type: "status", status, ...indexOf(data) });
        } else stream.push({ type: "message", data });
      },
      // A group goes on past the failure of one of its jobs; a single job ends with it.
      error: (text) =>
        kind === "group" && parsed
          ? stream.push({ type: "error", message: text })
          : stream.end(new VellumportError("service", text)),
      end: () => stream.end(),
      closed: (error) => stream.end(error),
    };
    const seal = (password: string) => this.sealPassword(password);
    (async () => {
      const containers = [];
      for (const job of jobs) containers.push(await buildJobContainer(job, seal));
      const payload = kind === "job" ? containers[0] : groupContainer(containers);
      this.route(id, route);
      if (this.routes.has(id)) this.socket.send(binaryMessage(kind, payload, id) as Uint8Array<ArrayBuffer>);
    })().catch((error) => stream.end(error));
    return stream;
  }

  private async subscribe(kind: PrinterEventKind): Promise<Subscription<PrinterEvent>> {
    const type = `on_printer_${kind}`;
    return new Promise((resolve, reject) => {
      const id = this.nextId();
      const subscription = new Subscription<PrinterEvent>(() => this.sendText(id, type, { close: true }));
      this.route(
        id,
        {
          message: (data) => {
            if (data?.result === "OK") resolve(subscription);
            else if (data && typeof data.event === "number") subscription.push(data);
          },
          error: (text) => {
            const error = new VellumportError("service", text);
            reject(error);
            subscription.end(error);
          },
          end: () => subscription.end(),
          closed: (error) => {
            reject(error);
            subscription.end(error);
          },
        },
        type,
      );
    });
  }

  private openSerial(options: SerialOptions): Promise<SerialSession> {
    const line = serialLineJson(options);
    return new Promise((resolve, reject) => {
      const id = this.nextId();
      const session = new SerialSession((data) => this.sendText(id, "serial", data), options.flowControl ?? "none");
      this.route(
        id,
        {
          message: (data) => {
            if (data?.result === "Open") resolve(session);
            else session.receive(data);
          },
          error: (text) => {
            const error = new VellumportError("service", text);
            reject(error);
            session.end(error);
          },
          end: () => session.end(),
          closed: (error) => {
            reject(error);
            session.end(error);
          },
        },
        "serial",
        { ...line, ...(options.end !== undefined ? { end: options.end } : {}) },
      );
    });
  }
}

/** A message the service sent under no request's id (an error under "NO_ID"). */
export class StrayEvent extends Event {
  constructor(readonly detail: { id: string; type: string; data?: unknown }) {
    super("stray");
  }
}

function indexOf(data: { client_job_index?: number }): { jobIndex?: number } {
  return typeof data.client_job_index === "number" ? { jobIndex: data.client_job_index } : {};
}

/** A stream that the page ends with `close()`; leaving a `for await` loop early closes it too. */
export class Subscription<T> extends MessageStream<T> {
  private closing = false;
  /** @internal */
  constructor(private readonly sendClose: () => void) {
    super(() => this.close());
  }
  /** Ends the subscription; resolves once the service has ended it. */
  close(): Promise<void> {
    // An ended request's id is free again at the service: a message under it would start anew.
    if (!this.closing && !this.ended) {
      this.closing = true;
      try {
        this.sendClose();
      } catch {
        // The connection is gone; so is the subscription.
      }
    }
    return this.finished.catch(() => undefined);
  }
}

/** An open serial port: iterate it for the received pieces of text. */
export class SerialSession extends Subscription<string> {
  private readonly replies: Record<"cts" | "dsr", Array<(state: boolean) => void>> = { cts: [], dsr: [] };

  /** @internal */
  constructor(
    private readonly send: (data: object) => void,
    private readonly flowControl: FlowControl,
  ) {
    super(() => send({ close: true }));
  }

  /** Writes text to the port (its UTF-8 bytes). */
  write(text: string): void {
    this.command({ data: text });
  }
  setRts(on: boolean): void {
    this.lines();
    this.command({ rts: on });
  }
  setDtr(on: boolean): void {
    this.lines();
    this.command({ dtr: on });
  }
  /** The CTS line's state. */
  cts(): Promise<boolean> {
    return this.query("cts");
  }
  /** The DSR line's state. */
  dsr(): Promise<boolean> {
    return this.query("dsr");
  }

  /** @internal */
  receive(data: any): void {
    if (typeof data?.data === "string") this.push(data.data);
    for (const line of ["cts", "dsr"] as const)
      if (typeof data?.[line] === "boolean") this.replies[line].shift()?.(data[line]);
  }

  private command(data: object): void {
    // After the end the id is free again at the service, which would take this as a new session.
    if (this.ended) throw new VellumportError("closed", "The serial session has ended");
    this.send(data);
  }

  private lines(): void {
    // The service answers line commands only without flow control, and ignores them otherwise.
    if (this.flowControl !== "none")
      throw new VellumportError("protocol", 'Control lines can be used only with flowControl "none"');
  }

  private query(line: "cts" | "dsr"): Promise<boolean> {
    return new Promise<boolean>((resolve, reject) => {
      this.lines();
      this.replies[line].push(resolve);
      this.finished.then(
        () => reject(new VellumportError("closed", "The serial session has ended")),
        reject,
      );
      this.command({ [line]: true });
    });
  }
}
