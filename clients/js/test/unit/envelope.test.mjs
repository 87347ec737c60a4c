// A sealed file password opens with OpenSSL's CMS reader, as the service opens it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { webcrypto } from "node:crypto";
import { after, before, describe, it } from "node:test";
import { recipientOf, sealPassword } from "../../dist/index.js";

// Node 18 has WebCrypto only as a module.
globalThis.crypto ??= webcrypto;

describe("file password envelope", () => {
  let folder;
  let certificate;
  before(() => {
    folder = mkdtempSync(join(tmpdir(), "vlpt-envelope-"));
    execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", join(folder, "key.pem"), "-out", join(folder, "cert.pem"), "-subj", "/C=US/O=Test/CN=Session", "-days", "2", "-set_serial", "0x00f1e2d3c4b5a69788"], { stdio: "ignore" });
    certificate = readFileSync(join(folder, "cert.pem"), "utf8");
  });
  after(() => rmSync(folder, { recursive: true, force: true }));

  const open = (sealed) => {
    writeFileSync(join(folder, "sealed.der"), Buffer.from(sealed, "base64"));
    return execFileSync("openssl", ["cms", "-decrypt", "-inform", "DER", "-in", join(folder, "sealed.der"), "-recip", join(folder, "cert.pem"), "-inkey", join(folder, "key.pem")]).toString("utf8");
  };

  for (const password of ["secret", "pässwörd with spaces and ünïcode ✓", "x".repeat(300), ""])
    it(`opens to ${JSON.stringify(password.slice(0, 20))}`, async () => {
      const sealed = await sealPassword(password, certificate);
      assert.match(sealed, /^[A-Za-z0-9+/]+=*$/);
      assert.equal(open(sealed), password);
    });

  it("is addressed to the certificate's issuer and serial", () => {
    const recipient = recipientOf(certificate);
    assert.equal(Buffer.from(recipient.serial).toString("hex"), "020900f1e2d3c4b5a69788");
    const der = Buffer.from(certificate.replace(/-----[^-]+-----|\s/g, ""), "base64");
    assert.ok(der.includes(Buffer.from(recipient.issuer)));
    assert.ok(der.includes(Buffer.from(recipient.publicKey)));
    assert.equal(recipient.publicKey[0], 0x30);
  });

  it("is a new envelope each time", async () => {
    assert.notEqual(await sealPassword("same", certificate), await sealPassword("same", certificate));
  });
});
