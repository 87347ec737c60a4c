// The print job as the service reads it: the printer target's JSON, the file descriptors of
// "metadata.json", the ZIP of a file group, the ClientPrintJob and job-group containers and the
// binary message that carries them. Everything here is pure and synchronous except reading
// Blobs, so the byte layout can be checked without a service.
import { zipSync } from "fflate";
import { type BinaryInput, concat, int32, toBytes, utf8 } from "./bytes.js";

// ---------------------------------------------------------------------------------------------
// Printer targets

export type Duplex = "default" | "simplex" | "long-edge" | "short-edge";
export type Parity = "none" | "odd" | "even" | "mark" | "space";
/** "fixed": leave the port's own flow-control flags (none); for sessions it also disables the line commands. */
export type FlowControl = "none" | "software" | "hardware" | "fixed";

export interface SerialLine {
  /** Device path, e.g. "/dev/ttyUSB0". */
  port: string;
  baudRate: number;
  /** Default 8. */
  dataBits?: 8 | 7 | 6 | 5;
  /** Default "none". */
  parity?: Parity;
  /** Default 1. */
  stopBits?: 1 | 1.5 | 2;
  /** Default "none". */
  flowControl?: FlowControl;
}

/**
 * Where a job prints. Omitted or "default": the system's default printer.
 * `{ name }`: an installed printer; `{ dialog: true }`: the printer the user picks in the
 * service's print dialog; `{ network }`, `{ serial }`, `{ parallel }`: raw channels.
 */
export type PrinterTarget =
  | "default"
  | { default: true }
  | {
      name: string;
      duplex?: Duplex;
      /** A paper name of the printer, or a custom size such as "Custom.100x150mm" (mm, cm or in). */
      paper?: string;
      tray?: string;
      /** Print on the default printer when `name` does not exist. */
      useDefault?: boolean;
    }
  | { dialog: true }
  | { network: { ip?: string; dns?: string; port: number } }
  | { serial: SerialLine }
  | { parallel: string };

const duplexCodes: Record<Duplex, number> = { default: 0, simplex: 1, "long-edge": 2, "short-edge": 3 };
const parityCodes: Record<Parity, number> = { none: 0, odd: 1, even: 2, mark: 3, space: 4 };
const flowCodes: Record<FlowControl, number> = { none: 0, software: 1, hardware: 2, fixed: 3 };
const dataBitsCodes: Record<number, number> = { 8: 0, 7: 1, 6: 2, 5: 3 };
const stopBitsCodes: Record<number, number> = { 1: 0, 1.5: 1, 2: 2 };

function code<K extends string | number>(table: Record<K, number>, value: K, what: string): number {
  const found = table[value];
  if (found === undefined) throw new TypeError(`Invalid ${what}: ${String(value)}`);
  return found;
}

/** The serial keys shared by printer targets and serial sessions. */
export function serialLineJson(line: SerialLine): Record<string, unknown> {
  if (!line.port) throw new TypeError("A serial port needs its device path");
  if (!(line.baudRate > 0)) throw new TypeError("A serial port needs a baud rate");
  return {
    port: line.port,
    baud_rate: line.baudRate,
    data_bits: code(dataBitsCodes, line.dataBits ?? 8, "data bits"),
    flow_control: code(flowCodes, line.flowControl ?? "none", "flow control"),
    parity: code(parityCodes, line.parity ?? "none", "parity"),
    stop_bits: code(stopBitsCodes, line.stopBits ?? 1, "stop bits"),
  };
}

/** The JSON part of a ClientPrintJob container. */
export function printerJson(target: PrinterTarget = "default"): Record<string, unknown> {
  if (target === "default" || "default" in target) return { type: 0 };
  if ("name" in target) {
    const json: Record<string, unknown> = { type: 1, name: target.name };
    if (target.duplex !== undefined) json.duplex = code(duplexCodes, target.duplex, "duplex");
    if (target.paper !== undefined) json.paper = target.paper;
    if (target.tray !== undefined) json.tray = target.tray;
    if (target.useDefault !== undefined) json.use_default = target.useDefault;
    return json;
  }
  if ("parallel" in target) {
    if (!target.parallel) throw new TypeError("A parallel printer needs its port");
    return { type: 2, port: target.parallel };
  }
  if ("serial" in target) return { type: 3, ...serialLineJson(target.serial) };
  if ("network" in target) {
    const { ip, dns, port } = target.network;
    if (!ip && !dns) throw new TypeError("A network printer needs an ip or a dns name");
    if (!(port > 0)) throw new TypeError("A network printer needs a port");
    const json: Record<string, unknown> = { type: 4, port };
    if (ip) json.ip = ip;
    if (dns) json.dns = dns;
    return json;
  }
  if ("dialog" in target) return { type: 5 };
  throw new TypeError("Unknown printer target");
}

// ---------------------------------------------------------------------------------------------
// Files of a job

interface FileCommon {
  /** The file's name inside the job: its extension matters for "auto" and "document". */
  name: string;
  data: BinaryInput;
  /** At least 1; default 1. */
  copies?: number;
}

/** Page selection of the kinds that print page by page. */
export interface PageOptions {
  /** Pages such as "1-3,5"; all pages when omitted. */
  range?: string;
  reverse?: boolean;
  /** Print the even pages, let the user turn the paper over, then the odd pages. */
  manualDuplex?: boolean;
  /** What the user is told between the two halves of a manual duplex job. */
  duplexMessage?: string;
}

/** 0, 90, 180 or 270 degrees. */
export type Rotation = 0 | 90 | 180 | 270;
export type Sizing = "actual" | "fit";

export interface PlacementOptions {
  grayscale?: boolean;
  autoRotate?: boolean;
  autoCenter?: boolean;
  rotation?: Rotation;
  sizing?: Sizing;
}

export type TextAlignment = "left" | "center" | "right" | "justify" | "nowrap";
export type Orientation = "portrait" | "landscape";

export interface TextOptions {
  fontName?: string;
  /** Points; default 10. */
  fontSize?: number;
  bold?: boolean;
  italic?: boolean;
  underline?: boolean;
  strikethrough?: boolean;
  /** "#rrggbb"; default black. */
  color?: string;
  /** Inches; default 0.5 each. */
  margins?: { left?: number; top?: number; right?: number; bottom?: number };
  alignment?: TextAlignment;
  orientation?: Orientation;
}

/** A member of a file group: printed with default options, its pages numbered with the others. */
export interface GroupMember {
  name: string;
  data: BinaryInput;
  type?: "auto" | "image" | "pdf" | "text" | "tiff";
}

/**
 * One file of a job. `type` picks how the service prints it; "auto" (the default) lets the
 * service decide by the file's name (pictures, office documents, else the printer's filters).
 * `password` is given in clear text: the library encrypts it for the connection's session
 * certificate before it leaves the page.
 */
export type PrintFile =
  | (FileCommon & { type?: "auto" })
  | (FileCommon & { type: "image" })
  | (FileCommon & { type: "document" })
  | (FileCommon & PageOptions & { type: "word"; password?: string })
  | (FileCommon & { type: "excel"; password?: string; fromPage?: number; toPage?: number })
  | (FileCommon & PageOptions & PlacementOptions & { type: "pdf"; password?: string; annotations?: boolean })
  | (FileCommon & PageOptions & TextOptions & { type: "text" })
  | (Omit<FileCommon, "data"> & PageOptions & { type: "group"; members: GroupMember[] })
  | (FileCommon & PageOptions & PlacementOptions & { type: "tiff" });

export type PrintFileType = NonNullable<PrintFile["type"]>;

const fileTypeCodes: Record<PrintFileType, number> = {
  image: 0,
  auto: 1,
  document: 2,
  word: 3,
  excel: 4,
  pdf: 5,
  text: 6,
  group: 7,
  tiff: 8,
};
const rotationCodes: Record<Rotation, number> = { 0: 0, 90: 1, 180: 2, 270: 3 };
const sizingCodes: Record<Sizing, number> = { actual: 0, fit: 1 };
const alignmentCodes: Record<TextAlignment, number> = { left: 0, center: 1, right: 2, justify: 3, nowrap: 4 };
const orientationCodes: Record<Orientation, number> = { portrait: 0, landscape: 1 };

/** A job is either raw printer data or files; `copies` of raw data is sent as its "PCC=n|" prefix. */
export type PrintJob =
  | { printer?: PrinterTarget; raw: BinaryInput; copies?: number }
  | { printer?: PrinterTarget; files: PrintFile[] };

function checkName(name: string): void {
  if (!name) throw new TypeError("Every file needs a name");
  if (name === "metadata.json") throw new TypeError('"metadata.json" is the job\'s own entry');
  if (name.startsWith("/") || name.split(/[\\/]/).includes(".."))
    throw new TypeError(`File name "${name}" must stay inside the job`);
}

function copiesOf(copies: number | undefined): number {
  const value = copies ?? 1;
  if (!Number.isInteger(value) || value < 1) throw new TypeError("Copies must be a whole number of at least 1");
  return value;
}

/**
 * The "metadata.json" element of one file. `password` is the already encrypted text (Base64 of
 * the CMS envelope) or omitted.
 */
export function fileDescriptor(file: PrintFile, password?: string): Record<string, unknown> {
  checkName(file.name);
  const type = file.type ?? "auto";
  const json: Record<string, unknown> = {
    file_name: file.name,
    copies: copiesOf(file.copies),
    file_type: code(fileTypeCodes, type, "file type"),
  };
  const f = file as Partial<PageOptions & PlacementOptions & TextOptions & { annotations: boolean }> & {
    fromPage?: number;
    toPage?: number;
  };
  if (type === "word" || type === "pdf" || type === "text" || type === "group" || type === "tiff") {
    if (f.manualDuplex !== undefined) json.manual_duplex = f.manualDuplex;
    if (f.reverse !== undefined) json.reverse = f.reverse;
    if (f.duplexMessage !== undefined) json.duplex_message = f.duplexMessage;
    if (f.range !== undefined) json.range = f.range;
  }
  if (password !== undefined && (type === "word" || type === "excel" || type === "pdf")) json.password = password;
  if (type === "excel") {
    if (f.fromPage !== undefined) json.from_page = f.fromPage;
    if (f.toPage !== undefined) json.to_page = f.toPage;
  }
  if (type === "pdf" || type === "tiff") {
    if (f.grayscale !== undefined) json.grayscale = f.grayscale;
    if (type === "pdf" && f.annotations !== undefined) json.annotations = f.annotations;
    if (f.autoRotate !== undefined) json.auto_rotate = f.autoRotate;
    if (f.autoCenter !== undefined) json.auto_center = f.autoCenter;
    if (f.rotation !== undefined) json.rotation = code(rotationCodes, f.rotation, "rotation");
    if (f.sizing !== undefined) json.sizing = code(sizingCodes, f.sizing, "sizing");
  }
  if (type === "text") {
    if (f.fontName !== undefined) json.font_name = f.fontName;
    if (f.color !== undefined) json.color = f.color;
    if (f.fontSize !== undefined) json.font_size = f.fontSize;
    const m = f.margins ?? {};
    if (m.left !== undefined) json.margin_left = m.left;
    if (m.top !== undefined) json.margin_top = m.top;
    if (m.right !== undefined) json.margin_right = m.right;
    if (m.bottom !== undefined) json.margin_bottom = m.bottom;
    for (const style of ["bold", "italic", "underline", "strikethrough"] as const)
      if (f[style] !== undefined) json[style] = f[style];
    if (f.alignment !== undefined) json.alignment = code(alignmentCodes, f.alignment, "alignment");
    if (f.orientation !== undefined) json.orientation = code(orientationCodes, f.orientation, "orientation");
  }
  return json;
}

/** A ZIP archive of the given entries with "metadata.json" first. Stored, not compressed. */
export function zipWithMetadata(metadata: unknown[], entries: ReadonlyArray<[string, Uint8Array]>): Uint8Array {
  const files: Record<string, Uint8Array> = { "metadata.json": utf8(JSON.stringify(metadata)) };
  for (const [name, bytes] of entries) {
    if (name in files) throw new TypeError(`File name "${name}" is used twice in one job`);
    files[name] = bytes;
  }
  // Printed documents are mostly compressed already; storing keeps large jobs fast.
  return zipSync(files, { level: 0 });
}

const memberCodes: Record<NonNullable<GroupMember["type"]>, number> = { image: 0, auto: 1, pdf: 5, text: 6, tiff: 8 };

/** The archive that a "group" file is: its members and their "metadata.json". */
export async function groupArchive(members: GroupMember[]): Promise<Uint8Array> {
  const metadata: unknown[] = [];
  const entries: Array<[string, Uint8Array]> = [];
  for (const member of members) {
    checkName(member.name);
    metadata.push({ file_name: member.name, file_type: code(memberCodes, member.type ?? "auto", "member type") });
    entries.push([member.name, await toBytes(member.data)]);
  }
  return zipWithMetadata(metadata, entries);
}

/** Raw data, with the "PCC=n|" copies prefix when more than one copy is asked for. */
export function rawData(data: Uint8Array, copies?: number): Uint8Array {
  const count = copiesOf(copies);
  return count === 1 ? data : concat([utf8(`PCC=${count}|`), data]);
}

/** The ClientPrintJob container: data length, data, the printer target's JSON. */
export function jobContainer(data: Uint8Array, printer: Record<string, unknown> | string): Uint8Array {
  const json = typeof printer === "string" ? printer : JSON.stringify(printer);
  return concat([int32(data.length), data, utf8(json)]);
}

/** The job-group container: job count, jobs part length, the jobs' containers, their index. */
export function groupContainer(jobs: readonly Uint8Array[]): Uint8Array {
  const index: Array<{ startIndex: number; endIndex: number }> = [];
  let at = 0;
  for (const job of jobs) {
    index.push({ startIndex: at, endIndex: at + job.length - 1 });
    at += job.length;
  }
  return concat([int32(jobs.length), int32(at), ...jobs, utf8(JSON.stringify(index))]);
}

const jobMagic = new Uint8Array([0x63, 0x70, 0x6a, 0x02]);
const groupMagic = new Uint8Array([0x63, 0x70, 0x6a, 0x67, 0x02]);
const spare = new Uint8Array(2);

/** The binary WebSocket message: magic, container, two spare bytes, the 8-byte request id. */
export function binaryMessage(kind: "job" | "group", container: Uint8Array, id: string): Uint8Array {
  const idBytes = utf8(id);
  if (idBytes.length !== 8) throw new TypeError("A binary request id is 8 bytes of UTF-8");
  return concat([kind === "job" ? jobMagic : groupMagic, container, spare, idBytes]);
}

/** Encrypts one clear-text password for the service; given by the connection. */
export type PasswordSealer = (password: string) => Promise<string>;

/** The container of one job, reading its data and sealing its passwords. */
export async function buildJobContainer(job: PrintJob, seal?: PasswordSealer): Promise<Uint8Array> {
  const printer = printerJson(job.printer);
  if ("raw" in job) return jobContainer(rawData(await toBytes(job.raw), job.copies), printer);
  if (!job.files || job.files.length === 0) throw new TypeError("A job needs raw data or at least one file");
  const metadata: unknown[] = [];
  const entries: Array<[string, Uint8Array]> = [];
  for (const file of job.files) {
    const clear = (file as { password?: string }).password;
    let sealed: string | undefined;
    if (clear) {
      if (!seal) throw new TypeError("Passwords need a connection to encrypt them");
      sealed = await seal(clear);
    }
    metadata.push(fileDescriptor(file, sealed));
    entries.push([file.name, file.type === "group" ? await groupArchive(file.members) : await toBytes(file.data)]);
  }
  return jobContainer(zipWithMetadata(metadata, entries), printer);
}
