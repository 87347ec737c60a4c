export { connect } from "./connect.js";
export {
  Vellumport,
  Subscription,
  SerialSession,
  StrayEvent,
  defaultUrl,
  type ConnectOptions,
  type JobStatus,
  type PrintEvent,
  type PrinterSummary,
  type PrinterRecord,
  type PrinterEvent,
  type PrinterEventKind,
  type ScanOptions,
  type SerialOptions,
  type SessionCertificate,
} from "./client.js";
export { MessageStream } from "./stream.js";
export { VellumportError, type ErrorCode } from "./errors.js";
export {
  binaryMessage,
  buildJobContainer,
  fileDescriptor,
  groupArchive,
  groupContainer,
  jobContainer,
  printerJson,
  rawData,
  zipWithMetadata,
  type Duplex,
  type FlowControl,
  type GroupMember,
  type Orientation,
  type PageOptions,
  type Parity,
  type PlacementOptions,
  type PrinterTarget,
  type PrintFile,
  type PrintFileType,
  type PrintJob,
  type Rotation,
  type SerialLine,
  type Sizing,
  type TextAlignment,
  type TextOptions,
} from "./job.js";
export { sealPassword, recipientOf } from "./envelope.js";
export type { BinaryInput } from "./bytes.js";
