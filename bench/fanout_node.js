// The baseline of bench/fanout_bench.cpp: a plain node HTTP server that sends
// the server-sent event frames `agent serve` sent, as the benchmark recorded
// them from one of its readers, to as many readers, as a small server would.
//
//   node fanout_node.js <live frames file> <replay frames file>
//
// Each file holds frames one after the other, each ending with a blank line.
//   GET /live     held open (200, text/event-stream, chunked) for POST /go
//   POST /go      writes every live frame to every reader held open, frame by
//                 frame, one res.write per frame per reader; then 204
//   GET /replay   writes every replay frame to this reader at once, then
//                 holds it open
//   POST /load    reads both files again; 204
// Readers are released when their client closes the connection. Standard
// output: {"port":P} once listening.
'use strict';

const fs = require('fs');
const http = require('http');

const [liveFile, replayFile] = process.argv.slice(2);

// The frames of `file`, each a Buffer ending with "\n\n".
function frames(file) {
  const bytes = fs.readFileSync(file);
  const out = [];
  for (let at = 0; at < bytes.length;) {
    const end = bytes.indexOf('\n\n', at);
    if (end < 0) throw new Error(`${file}: a frame without its blank line at byte ${at}`);
    out.push(bytes.subarray(at, end + 2));
    at = end + 2;
  }
  return out;
}

let live = [];
let replay = [];
const readers = new Set();

function openStream(res) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  res.flushHeaders();
}

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/live') {
    openStream(res);
    readers.add(res);
    res.on('close', () => readers.delete(res));
  } else if (req.method === 'GET' && req.url === '/replay') {
    openStream(res);
    for (const frame of replay) res.write(frame);
  } else if (req.method === 'POST' && req.url === '/go') {
    for (const frame of live) for (const reader of readers) reader.write(frame);
    res.writeHead(204).end();
  } else if (req.method === 'POST' && req.url === '/load') {
    live = frames(liveFile);
    replay = frames(replayFile);
    res.writeHead(204).end();
  } else {
    res.writeHead(404).end();
  }
});

// The accept queue holds every reader of a replay at once: with node's
// default of 511, half of them would wait for the kernel to send their SYN
// again (1 s), and the figure would time that instead of the server.
server.listen({ port: 0, host: '127.0.0.1', backlog: 4096 }, () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
