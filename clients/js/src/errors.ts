/**
 * Why a connection or a request failed.
 * - "service": the service answered with an error; `message` is its exact text.
 * - "site-refused": the service refused this page's site (not allowed, or blocked by the user).
 * - "untrusted": the browser does not trust the service's certificate authority.
 * - "not-running": nothing listens at the service's address.
 * - "unreachable": one of the two above; a browser does not tell which.
 * - "local-network-denied": the user denied this site access to the local network.
 * - "timeout", "protocol" (an unexpected greeting or message), "closed" (the connection ended).
 */
export type ErrorCode =
  | "service"
  | "site-refused"
  | "untrusted"
  | "not-running"
  | "unreachable"
  | "local-network-denied"
  | "timeout"
  | "protocol"
  | "closed";

export class VellumportError extends Error {
  readonly code: ErrorCode;
  constructor(code: ErrorCode, message: string) {
    super(message);
    this.name = "VellumportError";
    this.code = code;
  }
}
