// File passwords travel as a CMS enveloped-data message for the connection's session certificate,
// Base64 encoded. WebCrypto cannot make RSA PKCS#1 v1.5 encryptions, so the content key is
// wrapped with RSA-OAEP (SHA-256, MGF1 SHA-256), which the service's CMS reader accepts as well;
// the content is AES-256-CBC. The DER is written here: a few fixed structures, no ASN.1 library.
import { base64, concat, fromBase64, utf8 } from "./bytes.js";

interface Node {
  tag: number;
  /** The whole element, header included. */
  bytes: Uint8Array;
  /** The element's contents. */
  value: Uint8Array;
}

function read(bytes: Uint8Array, at: number): Node {
  const tag = bytes[at];
  let length = bytes[at + 1];
  let header = 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    if (count < 1 || count > 4) throw new Error("Unsupported DER length");
    length = 0;
    for (let i = 0; i < count; i++) length = length * 256 + bytes[at + 2 + i];
    header += count;
  }
  const end = at + header + length;
  if (tag === undefined || end > bytes.length) throw new Error("Truncated DER");
  return { tag, bytes: bytes.subarray(at, end), value: bytes.subarray(at + header, end) };
}

function children(node: Node): Node[] {
  const out: Node[] = [];
  for (let at = 0; at < node.value.length; at += out[out.length - 1].bytes.length) out.push(read(node.value, at));
  return out;
}

function tlv(tag: number, ...contents: Uint8Array[]): Uint8Array {
  const value = concat(contents);
  const n = value.length;
  const length =
    n < 0x80 ? [n] : n < 0x100 ? [0x81, n] : n < 0x10000 ? [0x82, n >> 8, n & 0xff] : [0x83, n >> 16, (n >> 8) & 0xff, n & 0xff];
  return concat([new Uint8Array([tag, ...length]), value]);
}

const sequence = (...items: Uint8Array[]) => tlv(0x30, ...items);

function oid(text: string): Uint8Array {
  const parts = text.split(".").map(Number);
  const out = [40 * parts[0] + parts[1]];
  for (const part of parts.slice(2)) {
    const group = [part & 0x7f];
    for (let rest = part >>> 7; rest > 0; rest >>>= 7) group.unshift((rest & 0x7f) | 0x80);
    out.push(...group);
  }
  return tlv(0x06, new Uint8Array(out));
}

const sha256 = sequence(oid("2.16.840.1.101.3.4.2.1"));

/** The parts of a certificate a key-transport recipient needs. */
export interface Recipient {
  /** DER of the issuer Name. */
  issuer: Uint8Array;
  /** DER of the serialNumber INTEGER. */
  serial: Uint8Array;
  /** DER of the SubjectPublicKeyInfo. */
  publicKey: Uint8Array;
}

/** Reads a PEM (or DER) X.509 certificate far enough to address an envelope to it. */
export function recipientOf(certificate: string | Uint8Array): Recipient {
  const der =
    typeof certificate === "string"
      ? fromBase64(certificate.replace(/-----(BEGIN|END) CERTIFICATE-----/g, ""))
      : certificate;
  const tbs = children(read(der, 0))[0];
  const fields = children(tbs);
  const offset = fields[0].tag === 0xa0 ? 1 : 0; // explicit version
  return { serial: fields[offset].bytes, issuer: fields[offset + 2].bytes, publicKey: fields[offset + 5].bytes };
}

/** Encrypts `password` (UTF-8) for the certificate's key; returns the Base64 of the CMS message. */
export async function sealPassword(password: string, certificate: string | Uint8Array): Promise<string> {
  const crypto = globalThis.crypto;
  const subtle = crypto?.subtle;
  if (!subtle) throw new Error("File passwords need WebCrypto (a secure context: https or localhost)");
  const recipient = recipientOf(certificate);
  const rsa = await subtle.importKey("spki", recipient.publicKey as BufferSource, { name: "RSA-OAEP", hash: "SHA-256" }, false, [
    "encrypt",
  ]);
  const key = crypto.getRandomValues(new Uint8Array(32));
  const iv = crypto.getRandomValues(new Uint8Array(16));
  const aes = await subtle.importKey("raw", key, "AES-CBC", false, ["encrypt"]);
  const content = new Uint8Array(await subtle.encrypt({ name: "AES-CBC", iv }, aes, utf8(password) as BufferSource));
  const wrapped = new Uint8Array(await subtle.encrypt({ name: "RSA-OAEP" }, rsa, key));

  const version0 = tlv(0x02, new Uint8Array([0]));
  const oaep = sequence(
    oid("1.2.840.113549.1.1.7"),
    sequence(tlv(0xa0, sha256), tlv(0xa1, sequence(oid("1.2.840.113549.1.1.8"), sha256))),
  );
  const recipientInfo = sequence(version0, sequence(recipient.issuer, recipient.serial), oaep, tlv(0x04, wrapped));
  const encryptedContent = sequence(
    oid("1.2.840.113549.1.7.1"),
    sequence(oid("2.16.840.1.101.3.4.1.42"), tlv(0x04, iv)),
    tlv(0x80, content),
  );
  const enveloped = sequence(version0, tlv(0x31, recipientInfo), encryptedContent);
  return base64(sequence(oid("1.2.840.113549.1.7.3"), tlv(0xa0, enveloped)));
}
