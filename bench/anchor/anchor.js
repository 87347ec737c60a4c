// The anchor: what a page's developer would write instead, a ws server over TLS doing the same
// work as the service for the benchmark's messages. It parses each request and answers a ping
// with the reply and the end message in the service's layout; a binary message is answered under
// the id in its last 8 bytes once it has arrived whole.
// Usage: node anchor.js PORT CERT.pem KEY.pem
'use strict';
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const [port, certFile, keyFile] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
const wss = new WebSocketServer({ server, maxPayload: 2 ** 31, perMessageDeflate: false });
const GREETING = '{ "version" : "anchor", "connection" : "CONNECTED" }';

wss.on('connection', (socket) => {
  socket.send(GREETING);
  socket.on('message', (data, isBinary) => {
    if (isBinary) {
      const id = data.subarray(data.length - 8).toString('utf8');
      socket.send(`{ "id" : "${id}", "type" : "error", "data" : "received ${data.length} bytes" }`);
      return;
    }
    let request;
    try {
      request = JSON.parse(data.toString('utf8'));
    } catch (error) {
      return;
    }
    const id = String(request.id);
    if (request.type === 'ping') {
      socket.send(`{ "id" : "${id}", "type" : "message", "data" : { "pong" : null } }`);
      socket.send(`{ "id" : "${id}", "type" : "message", "last" : true }`);
    } else {
      socket.send(`{ "id" : "${id}", "type" : "error", "data" : "Error: Malformed message. Operation not supported or invalid message" }`);
    }
  });
});
server.listen(Number(port), '127.0.0.1', () => process.stdout.write('listening\n'));
