// The platform side of bench/tunnel_bench.cpp's throughput figures: a
// WebSocket server over HTTPS (node `ws` from Debian's node-ws, the test
// CA's server certificate), the same stack as the tests' fake platform, that
// drives one load per connection and times it with its own clock, so that
// our tunnel and the bare echo client are loaded and timed alike.
//
//   node tunnel_platform.js --cert <pem> --key <pem>
//
// Standard input, one JSON command per line, each for the next connection
// that says hello (connections without one get ready and nothing else):
//   {"cmd":"requests","count":N,"in_flight":K,"path":P}
//       answers the hello with ready, then sends N "ma.request" frames
//       (GET P, ids 1..N), keeping K of them unanswered; the time runs from
//       the first request to the last answer. Each answer must be an
//       "ma.response" with status 200 and an id not answered before.
//   {"cmd":"events","session":S,"count":N}
//       answers the hello with ready and times from the ready until N items
//       of S's "ma.events" frames have arrived; their cursors must run 1..N.
// Either reports {"event":"requests"|"events","ms":…,"frames":…,"bytes":…,
// "sample":<first frame counted>,"faults":[…]} and then closes the
// connection with code 1000.
//
// Standard output: {"event":"listening","port":P} first, then the reports
// and {"event":"close","connection":n} once a connection has ended.
'use strict';

const fs = require('fs');
const https = require('https');
const readline = require('readline');
const WebSocket = require('/usr/share/nodejs/ws');

function arg(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error('missing ' + name);
  return process.argv[i + 1];
}

function report(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

function millisSince(start) {
  return Number(process.hrtime.bigint() - start) / 1e6;
}

const loads = []; // commands waiting for a connection
let nextConnection = 1;

// Sends `count` requests for `path`, `inFlight` at a time.
function runRequests(ws, load, finish) {
  const prefix = '{"op":"ma.request","id":';
  const suffix = ',"method":"GET","path":' + JSON.stringify(load.path) + '}';
  const answered = new Uint8Array(load.count + 1);
  const faults = [];
  let sent = 0, done = 0, bytes = 0, sample = null;
  let start = null;
  const sendNext = () => {
    sent += 1;
    ws.send(prefix + sent + suffix);
  };
  return {
    begin() {
      start = process.hrtime.bigint();
      while (sent < Math.min(load.in_flight, load.count)) sendNext();
    },
    message(text) {
      bytes += Buffer.byteLength(text);
      let frame = null;
      try {
        frame = JSON.parse(text);
      } catch (e) {
        // counted as a fault below
      }
      const id = frame && frame.id;
      if (!frame || frame.op !== 'ma.response' || frame.status !== 200 ||
          !Number.isInteger(id) || id < 1 || id > sent || answered[id]) {
        if (faults.length < 5) faults.push('unexpected answer ' + text.slice(0, 200));
        return;
      }
      answered[id] = 1;
      if (sample === null) sample = text;
      done += 1;
      if (sent < load.count) sendNext();
      if (done === load.count)
        finish({event: 'requests', ms: millisSince(start), frames: done, bytes, sample, faults});
    },
  };
}

// Counts the items of the session's "ma.events" frames.
function runEvents(ws, load, finish) {
  const faults = [];
  let items = 0, frames = 0, bytes = 0, sample = null;
  let start = null;
  return {
    begin() {
      start = process.hrtime.bigint();
    },
    message(text) {
      let frame = null;
      try {
        frame = JSON.parse(text);
      } catch (e) {
        // counted as a fault below
      }
      if (!frame || frame.op !== 'ma.events' || frame.session !== load.session ||
          !Array.isArray(frame.events)) {
        if (frame && frame.op === 'ping') return;
        if (faults.length < 5) faults.push('unexpected frame ' + text.slice(0, 200));
        return;
      }
      frames += 1;
      bytes += Buffer.byteLength(text);
      if (sample === null) sample = text;
      for (const item of frame.events) {
        items += 1;
        if (item.cursor !== String(items) && faults.length < 5)
          faults.push('cursor ' + JSON.stringify(item.cursor) + ' where ' + items + ' was due');
      }
      if (items >= load.count)
        finish({event: 'events', ms: millisSince(start), frames, bytes, sample, faults});
    },
  };
}

const server = https.createServer({cert: fs.readFileSync(arg('--cert')),
                                   key: fs.readFileSync(arg('--key'))});
const wss = new WebSocket.WebSocketServer({server});

wss.on('connection', (ws) => {
  const id = nextConnection++;
  let runner = null;
  let finished = false;
  const finish = (result) => {
    finished = true;
    report(result);
    ws.close(1000);
  };
  ws.on('message', (data, isBinary) => {
    if (isBinary || finished) return;
    const text = data.toString('utf8');
    if (runner) {
      runner.message(text);
      return;
    }
    let hello = false;
    try {
      hello = JSON.parse(text).op === 'hello';
    } catch (e) {
      // not JSON: not a hello
    }
    if (!hello) return;
    const load = loads.shift();
    if (load && load.cmd === 'requests') runner = runRequests(ws, load, finish);
    else if (load && load.cmd === 'events') runner = runEvents(ws, load, finish);
    ws.send('{"op":"ready"}');
    if (runner) runner.begin();
  });
  ws.on('close', () => report({event: 'close', connection: id}));
  ws.on('error', () => {});
});

server.listen(0, '127.0.0.1', () => report({event: 'listening', port: server.address().port}));

const input = readline.createInterface({input: process.stdin});
input.on('line', (line) => {
  if (line.trim() !== '') loads.push(JSON.parse(line));
});
input.on('close', () => process.exit(0));
