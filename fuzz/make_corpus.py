#!/usr/bin/python3
"""Writes the seed corpora of fuzz/corpus/<target>/ from the bytes the unit tests use.

Each seed is named after what it is; running the script again gives the same files. The sources
are the tests under tests/ (named beside each group), so a seed starts where a test already shows
the code working.
"""
import io
import os
import shutil
import struct
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def container(data, json):
    """A ClientPrintJob payload: the data part's length (little-endian), the data, the JSON."""
    if isinstance(data, str):
        data = data.encode()
    return struct.pack("<I", len(data)) + data + json.encode()


def zip_of(entries, compression=zipfile.ZIP_DEFLATED):
    """A ZIP archive of (name, content) entries with fixed dates, so the bytes do not change."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as archive:
        for name, content in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = compression
            archive.writestr(info, content)
    return buffer.getvalue()


def frame(opcode, payload, final=True, mask=b"\x01\x02\x03\x04"):
    """A masked client frame."""
    head = bytes([(0x80 if final else 0) | opcode])
    length = len(payload)
    if length < 126:
        head += bytes([0x80 | length])
    elif length <= 0xFFFF:
        head += bytes([0x80 | 126]) + struct.pack(">H", length)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", length)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + mask + masked


# tests/server/UpgradeRequestTest.cpp
UPGRADE_HEADERS = ("Host: localhost:24443\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")
UPGRADE = {
    "upgrade": "GET / HTTP/1.1\r\n" + UPGRADE_HEADERS + "Origin: https://a.test\r\n\r\n",
    "upgrade-lower-case-names": "GET / HTTP/1.1\r\nupgrade: WebSocket\r\nconnection: upgrade\r\n"
                                "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n"
                                "Origin: https://[::1]:8443\r\n\r\n",
    "origin-trimmed": "GET / HTTP/1.1\r\n" + UPGRADE_HEADERS + "Origin: \t https://a.test:8443 \t\r\n\r\n",
    "origin-twice": "GET / HTTP/1.1\r\n" + UPGRADE_HEADERS
                    + "origin: https://first.test\r\nOrigin: https://second.test\r\n\r\n",
    "lf-line-ends": "GET / HTTP/1.1\nUpgrade: websocket\nOrigin: https://a.test\ngarbage\n\r\n\r\n",
    "post": "POST / HTTP/1.1\r\n" + UPGRADE_HEADERS + "\r\n",
    "old-version": "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
    "short-key": "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: c2hvcnQ=\r\nSec-WebSocket-Version: 13\r\n\r\n",
}

# tests/server/WebSocketFrameTest.cpp and the server tests' messages
FRAMES = {
    "empty-final-text": bytes([0x81, 0x80, 1, 2, 3, 4]),
    "rfc-masked-hello": bytes([0x81, 0x85, 0x37, 0xFA, 0x21, 0x3D, 0x7F, 0x9F, 0x4D, 0x51, 0x58]),
    "text-ping": frame(0x1, b'{"id":"1","type":"ping"}'),
    "fragmented-text": frame(0x1, b'{"id":"1",', final=False) + frame(0x0, b'"type":"ping"}'),
    "ping-pong-close": frame(0x9, b"ping") + frame(0xA, b"") + frame(0x8, b"\x03\xe8"),
    "binary-16-bit-length": frame(0x2, bytes(range(256)) * 2),
    "binary-64-bit-length": bytes([0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 9, 8, 7, 6]) + bytes(300),
    "unmasked": bytes([0x89, 0x03]) + b"abc",
    "reserved-bit": bytes([0xC1, 0x80, 0, 0, 0, 0]),
    "fragmented-ping": bytes([0x09, 0x80, 0, 0, 0, 0]),
    "long-close": bytes([0x88, 0xFE, 0x00, 0x7E, 0, 0, 0, 0]),
    "length-top-bit": bytes([0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]),
}

# tests/messaging/SubscriberManagerTest.cpp, tests/server/ServerMessagingTest.cpp
DISPATCHER = {
    "ping": '{"id":"1","type":"ping"}',
    "about": '{"id":"a","type":"about"}',
    "update-and-scanners": '{"id":"u","type":"update"}\0{"id":"s","type":"scanner_list","data":"{}"}',
    "session-certificate": '{"id":"c","type":"session_certificate"}',
    "unknown-type": '{"id":"a","type":"no_such_operation"}',
    "no-type": '{"id":"b"}',
    "type-a-number": '{"id":"c","type":8}',
    "numeric-id": '{"id":5,"type":"ping"}',
    "float-id": '{"id":5.0,"type":"ping"}',
    "data-a-number": '{"id":"f","type":"ping","data":5}',
    "data-json": '{"id":"JOB00003","type":"ping","data":"{\\"x\\":1}"}',
    "escaped-id": '{"id":"h\\"\\u00e9","type":"ping"}',
    "truncated": '{"id":"i","type":"ping"',
    "bad-data": '{"id":"j","type":"ping","data":"{bad"}',
    "no-id": '{"type":"ping"}',
    "not-an-object": '[1,2,3]',
    "id-reused": '{"id":"dup","type":"ping"}\0{"id":"dup","type":"ping"}\0{"id":"dup","type":"about"}',
    "array-id": '{"id":[1,{"a":null}],"type":"ping"}',
}

# tests/jobs/ClientPrintJobParserTest.cpp, tests/jobs/PrinterTargetsTest.cpp
METADATA_PDF = '[{"file_name":"a.pdf","copies":1,"file_type":5}]'
PDF_BYTES = "%PDF-1.4 not really a pdf"
ZIP_OK = zip_of([("metadata.json", METADATA_PDF), ("a.pdf", PDF_BYTES)])
ZIP_SUBFOLDER = zip_of([("metadata.json", '[{"file_name":"docs/b.txt","copies":2,"file_type":6}]'),
                        ("docs/b.txt", "text")])
ZIP_STORED = zip_of([("metadata.json", '[{"file_name":"big.bin","copies":1},{"file_name":"small.txt","copies":1}]'),
                     ("big.bin", bytes(range(256)) * 4), ("small.txt", "s")], zipfile.ZIP_STORED)
ZIP_EMPTY = zip_of([("metadata.json", "[]")])
ZIP_OUTSIDE = zip_of([("metadata.json", '[{"file_name":"a.pdf","copies":1}]'), ("a.pdf", "a"), ("../x", "evil")])
TARGETS = {
    "default": '{"type":0}',
    "installed": '{"type":1,"name":"Q","paper":"A4","tray":"Top","use_default":true,"duplex":-1}',
    "parallel": '{"type":2,"port":"/dev/lp0"}',
    "serial": '{"type":3,"port":"/dev/ttyS0","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":0}',
    "network": '{"type":4,"dns":"printer.local","port":9100}',
    "user-selected": '{"type":5}',
    "type-a-string": '{"type":"1"}',
    "duplex-4": '{"type":1,"duplex":4}',
}
PRINT_JOB = {
    "raw-worked-example": container("PCC=2|^XA^XZ", '{"type":0}'),
    "raw-copies-long": container("PCC=1234567|", '{"type":0}'),
    "raw-copies-too-large": container("PCC=99999999999|", '{"type":0}'),
    "group-worked-example": container(ZIP_OK, '{"type":0}'),
    "group-subfolder": container(ZIP_SUBFOLDER, '{"type":0}'),
    "group-name-outside": container(ZIP_OUTSIDE, '{"type":0}'),
    "zip-signature-only": container(b"PK\x03\x04rubbish", '{"type":0}'),
    "json-not-utf8": container("abc", '{"type":0,"x":"') + b"\xff" + b'"}',
    "length-beyond": b"\x28" + container("abc", '{"type":0}')[1:],
}
PRINT_JOB.update({"target-" + name: container("^XA^XZ", json) for name, json in TARGETS.items()})


def group(jobs, index=None):
    """A job group payload: the job count, the jobs part's length, the jobs, the JSON index."""
    part = b"".join(jobs)
    if index is None:
        places, start = [], 0
        for job in jobs:
            places.append('{"startIndex":%d,"endIndex":%d}' % (start, start + len(job) - 1))
            start += len(job)
        index = "[" + ",".join(places) + "]"
    return struct.pack("<ii", len(jobs), len(part)) + part + index.encode()


# tests/jobs/ClientPrintJobGroupParserTest.cpp
RAW_JOB = container("PCC=1|^XA^XZ", '{"type":0}')
JOB_GROUP = {
    "two-raw-jobs": group([RAW_JOB, container("PCC=2|^XA^FDB^XZ", '{"type":0}')]),
    "raw-and-file-group": group([RAW_JOB, container(ZIP_OK, '{"type":0}')]),
    "empty": group([], "[]"),
    "count-mismatch": struct.pack("<ii", 2, len(RAW_JOB)) + RAW_JOB + b'[{"startIndex":0,"endIndex":5}]',
    "end-before-start": group([RAW_JOB], '[{"startIndex":9,"endIndex":3}]'),
    "end-past-part": group([RAW_JOB], '[{"startIndex":0,"endIndex":%d}]' % (len(RAW_JOB) + 40)),
    "index-incomplete": group([RAW_JOB], '[{"startIndex":0}]'),
    "index-not-array": group([RAW_JOB], '{"startIndex":0,"endIndex":1}'),
    "index-floats": group([RAW_JOB], '[{"startIndex":0.9,"endIndex":%d.5}]' % (len(RAW_JOB) - 1)),
    "overlapping": group([RAW_JOB, RAW_JOB], '[{"startIndex":0,"endIndex":%d},{"startIndex":2,"endIndex":%d}]'
                         % (len(RAW_JOB) - 1, len(RAW_JOB) - 1)),
}
JOB_ZIP = {
    "worked-example": ZIP_OK,
    "subfolder": ZIP_SUBFOLDER,
    "stored": ZIP_STORED,
    "empty-list": ZIP_EMPTY,
    "entry-outside": ZIP_OUTSIDE,
    "no-metadata": zip_of([("a.pdf", PDF_BYTES)]),
}

# tests/jobs/JobFileInfoFactoryTest.cpp
JOB_METADATA = {
    "pdf": METADATA_PDF,
    "two-files": '[{"file_name":"b.txt","copies":1,"file_type":6},{"file_name":"a.pdf","copies":2,"file_type":5}]',
    "every-kind": "[" + ",".join('{"file_name":"x.bin","copies":1,"file_type":%d}' % kind for kind in range(-1, 10)) + "]",
    "by-extension": '[{"file_name":"docs/c.png","copies":1},{"file_name":"letter.DOCX","copies":1},'
                    '{"file_name":"data.xyz","copies":1}]',
    "pdf-options": '[{"file_name":"a.pdf","copies":3,"file_type":5,"range":"1-2","manual_duplex":true,'
                   '"rotation":1,"sizing":1,"grayscale":true,"auto_rotate":true,"auto_center":true,"annotations":true,'
                   '"password":"secret","reverse":true,"duplex_message":"Turn the pages"}]',
    "sheet-pages": '[{"file_name":"a.xls","copies":1,"file_type":4,"from_page":2,"to_page":3}]',
    "text-options": '[{"file_name":"b.txt","copies":1,"file_type":6,"alignment":2,"font_name":"Serif","font_size":12,'
                    '"bold":true,"color":"#FF0000","margin_left":1.5,"orientation":1}]',
    "rotation-4": '[{"file_name":"a","copies":1,"file_type":5,"rotation":4}]',
    "copies-0": '[{"file_name":"a","copies":0}]',
    "name-outside": '[{"file_name":"../x","copies":1}]',
    "not-an-array": '{"file_name":"a"}',
    "empty": "[]",
}

# tests/sites/SiteUrlTest.cpp, tests/sites/SiteListsTest.cpp
ORIGINS = ["https://example.test", "https://a.b.example.test:8443", "https://shop.example.test/cart/view?x=1",
           "http://user:secret@example.test:81/p", "https://[::1]:8443/x", "example.test:8080", "user@host",
           "https://example.test:", "https://", "null", "example.test:80a", "https://example.test:65536"]
SITE_URL = {"origin-%02d" % index: origin for index, origin in enumerate(ORIGINS)}
SITE_LISTS = {
    "allowed": "https://example.test\nexample.test\r\n",
    "port-differs": "https://example.test:8443\nexample.test\r\n\0example.test:8443\r\n",
    "any-port": "https://example.test:1234\nexample.test:*\r\n",
    "wildcard": "https://a.b.example.test\n*.example.test\r\nother.test\r\n",
    "wildcard-port": "https://www.example.test:8443\n\0*.example.test:8443\r\n",
    "case": "https://example.test\nEXAMPLE.Test\r\n",
    "spaces": "https://example.test\nexample.test \r\n example.test\r\n",
    "empty-origin": "\n:*\r\n",
    "lf-only": "https://two.test\none.test\ntwo.test\nthree.test",
}

# tests/shell/ConfigManagerTest.cpp
CONFIG = {
    "port": '<?xml version="1.0"?>\n<CONFIG Port="24444" VaultFileName="/path/to/vault.db" />\n',
    "typed": '<CONFIG T1="TRUE" T2="false" T3="yes" T4="" I1="-12" I2="abc" I3="12abc" I4="" />',
    "marker": '<CONFIG Port="24444" Marker="1"/>',
    "broken": '<CONFIG Port="24444"',
    "other-root": '<SETTINGS Port="1"/>',
    "limits": '<CONFIG MaxTextMessageSize="1048576" MaxJsonDepth="64" HandshakeTimeout="5" SendTimeout="60" '
              'CupsTimeout="30" />',
    "escapes": '<CONFIG VaultFileName="a&amp;b&#10;c&#x9;&lt;d&gt;&quot;" Port=" 24444 "/>',
}

CORPORA = {
    "upgrade_request": UPGRADE,
    "websocket_frame": FRAMES,
    "dispatcher_json": DISPATCHER,
    "print_job": PRINT_JOB,
    "job_group": JOB_GROUP,
    "job_zip": JOB_ZIP,
    "job_metadata": JOB_METADATA,
    "site_url": SITE_URL,
    "site_lists": SITE_LISTS,
    "config_xml": CONFIG,
}


def main():
    for target, seeds in CORPORA.items():
        folder = os.path.join(CORPUS, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, content in seeds.items():
            with open(os.path.join(folder, name), "wb") as file:
                file.write(content if isinstance(content, bytes) else content.encode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
