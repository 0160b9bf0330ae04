// A scripted stand-in for the platform's tunnel endpoint: a WebSocket server
// over HTTPS on 127.0.0.1, driven by JSON lines on standard input and
// reporting everything it sees as JSON lines on standard output.
//
//   node fake_platform.js --cert <pem> --key <pem>
//
// Reports: {"event":"listening","port":P,"stall_port":Q} first (Q accepts TCP
// and never answers, to stall a TLS handshake); then per upgrade request
// {"event":"upgrade","url":…,"headers":[[name,value],…]}, and either
// {"event":"refused","status":…} or {"event":"open","connection":n}; per
// message {"event":"text","connection":n,"text":…} or
// {"event":"binary","connection":n,"size":…}; {"event":"pong","connection":n}
// for an answered ping; {"event":"close","connection":n,"code":c} when a
// connection has ended (c is 1005 when no close frame carried a code, 1006
// when the connection dropped without one); {"event":"done","seq":s} once
// command s has been carried out.
//
// Commands ({"cmd":…,"seq":s}; those naming no connection act on the newest
// open one):
//   refuse {status, body}    answer later upgrades with this status
//   accept                   accept later upgrades again (the default)
//   hang_upgrades            read later upgrade requests and never answer
//   auto_ready {on, text}    answer each hello with `text` (default {"op":"ready"}); on by default
//   send {text}              one text message
//   send_binary {size}       one binary message of `size` bytes
//   ping                     one WebSocket ping
//   close {code}             a close frame (without a code when none is given)
//   end                      end the TLS stream and TCP without a close frame
//   drop                     destroy the TCP connection at once
//   pause                    stop reading from the connection
//   plan {connections}       scripts the next connections, one entry each in
//                            the order they open: {"ready": bool (default
//                            true), "then": [commands]}; once the hello of
//                            that connection arrives, ready is sent (unless
//                            false) and the commands run on it, in order
//   request {id, method, path, body}  an "ma.request" frame with the keys given
//   ack {session, cursor}    an "ma.ack" frame
//   replay {session, after}  an "ma.replay" frame ("after" left out when not given)
'use strict';

const fs = require('fs');
const https = require('https');
const net = require('net');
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

const settings = {
  refuse: null, // {status, body}
  hang: false,
  autoReady: true,
  readyText: '{"op":"ready"}',
};
let nextConnection = 1;
let current = null; // {ws, id}
const plans = []; // scripts of the next connections
const stalled = [];
const hanging = [];

const server = https.createServer({cert: fs.readFileSync(arg('--cert')),
                                   key: fs.readFileSync(arg('--key'))});
const wss = new WebSocket.WebSocketServer({noServer: true});

server.on('upgrade', (request, socket, head) => {
  const headers = [];
  for (let i = 0; i + 1 < request.rawHeaders.length; i += 2)
    headers.push([request.rawHeaders[i], request.rawHeaders[i + 1]]);
  report({event: 'upgrade', url: request.url, headers});
  socket.on('error', () => {});
  if (settings.hang) {
    hanging.push(socket);
    return;
  }
  if (settings.refuse) {
    const body = settings.refuse.body || '';
    const status = settings.refuse.status;
    socket.end('HTTP/1.1 ' + status + ' Refused\r\nContent-Type: text/plain\r\n' +
               'Content-Length: ' + Buffer.byteLength(body) + '\r\n\r\n' + body);
    report({event: 'refused', status});
    return;
  }
  wss.handleUpgrade(request, socket, head, (ws) => {
    const id = nextConnection++;
    current = {ws, id};
    const plan = plans.length > 0 ? plans.shift() : null;
    report({event: 'open', connection: id});
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        report({event: 'binary', connection: id, size: data.length});
        return;
      }
      const text = data.toString('utf8');
      report({event: 'text', connection: id, text});
      if (plan) {
        let hello = false;
        try {
          hello = JSON.parse(text).op === 'hello';
        } catch (e) {
          // not JSON: nothing to answer
        }
        if (hello) {
          if (plan.ready !== false) ws.send(settings.readyText);
          for (const command of plan.then || []) run(command, ws);
        }
        return;
      }
      if (settings.autoReady) {
        try {
          if (JSON.parse(text).op === 'hello') ws.send(settings.readyText);
        } catch (e) {
          // not JSON: nothing to answer
        }
      }
    });
    ws.on('pong', () => report({event: 'pong', connection: id}));
    ws.on('close', (code) => report({event: 'close', connection: id, code}));
    ws.on('error', () => {});
  });
});

const stallServer = net.createServer((socket) => {
  socket.on('error', () => {});
  stalled.push(socket);
});

// The keys of `command` named in `keys` that it has, under the same names.
function pick(command, keys) {
  const out = {};
  for (const key of keys)
    if (Object.prototype.hasOwnProperty.call(command, key)) out[key] = command[key];
  return out;
}

function run(command, target) {
  const ws = target || (current && current.ws);
  switch (command.cmd) {
    case 'refuse': settings.refuse = {status: command.status, body: command.body}; break;
    case 'accept': settings.refuse = null; settings.hang = false; break;
    case 'hang_upgrades': settings.hang = true; break;
    case 'auto_ready':
      settings.autoReady = !!command.on;
      if (command.text !== undefined) settings.readyText = command.text;
      break;
    case 'send': ws.send(command.text); break;
    case 'send_binary': ws.send(Buffer.alloc(command.size || 1), {binary: true}); break;
    case 'ping': ws.ping(); break;
    case 'close':
      if (command.code === undefined) ws.close();
      else ws.close(command.code);
      break;
    case 'end': ws._socket.end(); break;
    case 'drop': ws.terminate(); break;
    case 'pause': ws._socket.pause(); break;
    case 'plan': plans.push(...command.connections); break;
    case 'request':
      ws.send(JSON.stringify(Object.assign({op: 'ma.request'},
                                           pick(command, ['id', 'method', 'path', 'body']))));
      break;
    case 'ack': ws.send(JSON.stringify({op: 'ma.ack', session: command.session,
                                        cursor: command.cursor})); break;
    case 'replay':
      ws.send(JSON.stringify(Object.assign({op: 'ma.replay'},
                                           pick(command, ['session', 'after']))));
      break;
    default: throw new Error('unknown command ' + command.cmd);
  }
}

server.listen(0, '127.0.0.1', () => {
  stallServer.listen(0, '127.0.0.1', () => {
    report({event: 'listening', port: server.address().port,
            stall_port: stallServer.address().port});
  });
});

const input = readline.createInterface({input: process.stdin});
input.on('line', (line) => {
  if (line.trim() === '') return;
  const command = JSON.parse(line);
  try {
    run(command);
    report({event: 'done', seq: command.seq});
  } catch (e) {
    report({event: 'error', seq: command.seq, message: String(e && e.message)});
  }
});
input.on('close', () => process.exit(0));
