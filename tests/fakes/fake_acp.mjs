// A fake ACP adapter for tests: speaks JSON lines on stdin/stdout and is
// scripted through files in its working directory (its environment is
// filtered by the code under test, so nothing can come through variables).
//
// Run as: node fake_acp.mjs <anything>   (the argument is ignored)
//
// Script: `fake_acp.json` in the working directory (optional; all keys are
// optional):
//   {
//     "methods": { "<method>": ACTION or [ACTION, ...] },
//         How to answer the client's requests. A list gives the action of the
//         1st, 2nd, ... call of that method; the last one repeats.
//         Unscripted methods: initialize -> {"protocolVersion":1,
//         "agentCapabilities":{}}, session/new -> {"sessionId":"sess_fake"},
//         session/prompt -> {"stopReason":"end_turn"}, session/list ->
//         {"sessions": []} (see "store" and "list_pages"), anything else -> {}.
//     "start": [STEP, ...],      steps run once at start-up
//     "ignore_sigterm": true,    SIGTERM does nothing
//     "record_sigterm": true,    SIGTERM creates the file `sigterm` in the cwd
//                                (then exits with 143 unless ignored)
//     "grandchild": true,        starts `sleep 1000` in the fake's own group,
//                                with SIGTERM ignored
//     "exit_on_stdin_end": false by default the fake exits when stdin ends
//     "store": true,             keeps the agent's sessions in sessions.json
//                                in the cwd, shared by every fake started
//                                there (read once at start-up): session/new
//                                makes a new id ("sess_<pid>_<n>") and records
//                                it; session/resume succeeds for a recorded
//                                id and fails with {"code": -32002, "message":
//                                "session <id> not found"} otherwise (delete
//                                or edit sessions.json to make it fail);
//                                session/list lists the recorded sessions
//     "list_pages": { "<cursor>": RESULT }
//                                the session/list result for each cursor of
//                                the request ("" for a request without one);
//                                an unknown cursor is answered {"code":
//                                -32602, "message": "unknown cursor <c>"}
//   }
// sessions.json: [{"sessionId", "cwd", "title", "updatedAt"}, ...].
// ACTION, an object; every key optional, applied in this order:
//   "steps": [STEP, ...]         run before answering
//   "delay_ms": n                wait before answering
//   "until_cancel": true         answer only once a session/cancel arrives
//                                (one read after the request, even while its
//                                steps ran, counts)
//   "never": true                never answer
//   "exit": code                 exit with that code instead of answering
//   "error": value               answer {"error": value, "id", "jsonrpc"}
//                                (any value: {"message":"x"}, {"code":1}, null)
//   "result": value              answer {"id", "jsonrpc", "result": value}
//                                (the default answer when neither is given)
//   "raw_answer": "text"         write this line as the answer instead
// STEP, an object with one of:
//   {"update": {...}}            session/update notification with
//                                {"sessionId": <current>, "update": {...}}
//   {"notify": {"method", "params"}}   any notification
//   {"request": {"method", "params"}, "id": <any JSON>, "wait": true}
//                                an agent request; with "wait", the next step
//                                runs once the client answered it
//   {"permission": <toolCall>, "options": [...], "id": <any>, "wait": true}
//                                session/request_permission (default id "perm-<n>")
//   {"raw": "text"}              the text and "\n" written as they are
//   {"raw_hex": "7b7d0a"}        bytes written as they are (no "\n" added)
//   {"flood": n}                 n bytes "x" without a "\n", in pieces of 1 MiB;
//                                the fake exits once its output is refused
//   {"chunks": {"count": n, "bytes": b, "message_id": "m"}}
//                                n agent_message_chunk updates of message id m,
//                                each b bytes of "x" (one line written n times)
//   {"sleep_ms": n}
//   {"wait_file": "name"}        waits until that file exists in the cwd
//   {"touch": "name"}            creates that file in the cwd
//   {"close_stdout": true}       closes stdout; the fake lives on
//   {"exit": code}
//
// Records, in the working directory (appended to, never truncated):
//   received.jsonl   every line read from stdin, as read, one per line
//   info.json        {"pid","pgid","env","argv","grandchild"} written at
//                    start-up (grandchild: its pid, when started)
//   answers.jsonl    the client's answers to the fake's own requests
//
// The method "bench/echo" (for benchmarks) is answered at once with its
// params as the result and its lines are not recorded, unless "methods"
// scripts it.
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';

const cwd = process.cwd();
const here = (name) => path.join(cwd, name);

let script = {};
try {
  script = JSON.parse(fs.readFileSync(here('fake_acp.json'), 'utf8'));
} catch (e) {
  if (e.code !== 'ENOENT') throw e;
}

if (script.ignore_sigterm || script.record_sigterm) {
  process.on('SIGTERM', () => {
    if (script.record_sigterm) fs.writeFileSync(here('sigterm'), '');
    if (!script.ignore_sigterm) process.exit(143);
  });
}

const info = {
  pid: process.pid,
  pgid: Number(fs.readFileSync('/proc/self/stat', 'utf8').split(') ')[1].split(' ')[2]),
  env: { ...process.env },
  argv: process.argv.slice(1),
};
if (script.grandchild) {
  // SIGTERM ignored, so that only a SIGKILL to the group ends it.
  const child = spawn('/bin/sh', ['-c', 'trap "" TERM; exec /bin/sleep 1000'], { stdio: 'ignore' });
  info.grandchild = child.pid;
}
// A temporary of its own: adapters started at once in one directory would
// otherwise rename each other's, and the loser would end on the error.
const infoTmp = here(`info.json.${process.pid}.tmp`);
fs.writeFileSync(infoTmp, JSON.stringify(info));
fs.renameSync(infoTmp, here('info.json'));

// Keeps the process alive whatever happens to its streams.
setInterval(() => {}, 1 << 30);

let stdoutOpen = true;
function write(bytes) {
  if (stdoutOpen) fs.writeSync(1, bytes);
}
function send(message) {
  write(JSON.stringify(message) + '\n');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let sessionId = 'sess_fake';
const calls = new Map();      // method -> number of calls so far
const waiting = new Map();    // JSON text of an agent request id -> resolve
let cancelled = null;         // resolve of an until_cancel answer
let cancels = 0;              // session/cancel notifications read so far
let permissionCount = 0;

async function waitFile(name) {
  while (!fs.existsSync(here(name))) await sleep(5);
}

async function runSteps(steps) {
  for (const step of steps || []) {
    if ('update' in step) {
      send({ jsonrpc: '2.0', method: 'session/update', params: { sessionId, update: step.update } });
    } else if ('notify' in step) {
      send({ jsonrpc: '2.0', ...step.notify });
    } else if ('request' in step || 'permission' in step) {
      let message;
      if ('permission' in step) {
        permissionCount += 1;
        const id = 'id' in step ? step.id : `perm-${permissionCount}`;
        message = {
          id,
          jsonrpc: '2.0',
          method: 'session/request_permission',
          params: { sessionId, toolCall: step.permission, options: step.options || [] },
        };
      } else {
        message = { id: 'id' in step ? step.id : `req-${Date.now()}`, jsonrpc: '2.0', ...step.request };
      }
      const answered = step.wait
        ? new Promise((resolve) => waiting.set(JSON.stringify(message.id), resolve))
        : null;
      send(message);
      if (answered) await answered;
    } else if ('raw' in step) {
      write(step.raw + '\n');
    } else if ('raw_hex' in step) {
      write(Buffer.from(step.raw_hex, 'hex'));
    } else if ('flood' in step) {
      const piece = Buffer.alloc(1 << 20, 'x');
      try {
        for (let left = step.flood; left > 0; left -= piece.length) write(piece.subarray(0, Math.min(left, piece.length)));
      } catch (e) {
        process.exit(0);
      }
    } else if ('chunks' in step) {
      const { count, bytes, message_id: messageId } = step.chunks;
      const line = JSON.stringify({
        jsonrpc: '2.0',
        method: 'session/update',
        params: {
          sessionId,
          update: {
            sessionUpdate: 'agent_message_chunk',
            messageId,
            content: { type: 'text', text: 'x'.repeat(bytes) },
          },
        },
      }) + '\n';
      const buffer = Buffer.from(line);
      for (let i = 0; i < count && stdoutOpen; i += 1) {
        // A pipe may take part of a large write.
        for (let at = 0; at < buffer.length;) at += fs.writeSync(1, buffer, at);
      }
    } else if ('sleep_ms' in step) {
      await sleep(step.sleep_ms);
    } else if ('wait_file' in step) {
      await waitFile(step.wait_file);
    } else if ('touch' in step) {
      fs.writeFileSync(here(step.touch), '');
    } else if ('close_stdout' in step) {
      stdoutOpen = false;
      fs.closeSync(1);
    } else if ('exit' in step) {
      process.exit(step.exit);
    }
  }
}

// The agent's own sessions, shared through sessions.json by every fake that
// runs in this directory; read once here, written on each new session.
let store = [];
if (script.store) {
  try {
    store = JSON.parse(fs.readFileSync(here('sessions.json'), 'utf8'));
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
}
let newSessions = 0;

function recordSession(id) {
  store.push({ sessionId: id, cwd, title: `session ${id}`, updatedAt: new Date().toISOString() });
  fs.writeFileSync(here('sessions.json.tmp'), JSON.stringify(store));
  fs.renameSync(here('sessions.json.tmp'), here('sessions.json'));
}

// The unscripted answer: {"result": value} or {"error": value}.
function defaultAnswer(method, params) {
  if (method === 'initialize') return { result: { protocolVersion: 1, agentCapabilities: {} } };
  if (method === 'session/new') {
    if (!script.store) return { result: { sessionId: 'sess_fake' } };
    newSessions += 1;
    const id = `sess_${process.pid}_${newSessions}`;
    recordSession(id);
    return { result: { sessionId: id } };
  }
  if (method === 'session/prompt') return { result: { stopReason: 'end_turn' } };
  if (method === 'session/resume' && script.store) {
    const id = params && params.sessionId;
    if (store.some((s) => s.sessionId === id)) return { result: {} };
    return { error: { code: -32002, message: `session ${id} not found` } };
  }
  if (method === 'session/list') {
    if (script.list_pages) {
      const cursor = params && typeof params.cursor === 'string' ? params.cursor : '';
      if (cursor in script.list_pages) return { result: script.list_pages[cursor] };
      return { error: { code: -32602, message: `unknown cursor ${cursor}` } };
    }
    return { result: { sessions: script.store ? store : [] } };
  }
  return { result: {} };
}

function actionFor(method) {
  const n = calls.get(method) || 0;
  calls.set(method, n + 1);
  const scripted = (script.methods || {})[method];
  if (scripted === undefined) return {};
  if (Array.isArray(scripted)) return scripted.length === 0 ? {} : scripted[Math.min(n, scripted.length - 1)];
  return scripted;
}

async function answer(message) {
  // A cancel may come in the same read as a line that the steps wait for,
  // before the wait below begins: it still counts.
  const cancelsBefore = cancels;
  let action = actionFor(message.method);
  if (message.params && typeof message.params.sessionId === 'string') sessionId = message.params.sessionId;
  await runSteps(action.steps);
  if (action.delay_ms) await sleep(action.delay_ms);
  if (action.until_cancel && cancels === cancelsBefore) {
    await new Promise((resolve) => { cancelled = resolve; });
  }
  if (action.never) return;
  if ('exit' in action) process.exit(action.exit);
  if ('raw_answer' in action) {
    write(action.raw_answer + '\n');
    return;
  }
  if ('error' in action) {
    send({ error: action.error, id: message.id, jsonrpc: '2.0' });
    return;
  }
  if (!('result' in action)) {
    const unscripted = defaultAnswer(message.method, message.params);
    if ('error' in unscripted) {
      send({ error: unscripted.error, id: message.id, jsonrpc: '2.0' });
      return;
    }
    action = { ...action, result: unscripted.result };
  }
  const result = action.result;
  if (message.method === 'session/new' && result && typeof result.sessionId === 'string') sessionId = result.sessionId;
  send({ id: message.id, jsonrpc: '2.0', result });
}

// The record files, each opened for appending at its first line and kept
// open: one write per line, no open and close each time.
const records = new Map(); // name -> descriptor
function record(name, line) {
  let fd = records.get(name);
  if (fd === undefined) {
    fd = fs.openSync(here(name), 'a');
    records.set(name, fd);
  }
  fs.writeSync(fd, line + '\n');
}

// The benchmark's echo method answers without the per-line work above: not
// recorded, answered at once and in place with its params, unless the
// script gives it an action.
const leanEcho = !('bench/echo' in (script.methods || {}));

function handleLine(line) {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    record('received.jsonl', line);
    return;
  }
  const isObject = message !== null && typeof message === 'object';
  if (leanEcho && isObject && message.method === 'bench/echo' && 'id' in message) {
    send({ id: message.id, jsonrpc: '2.0', result: message.params === undefined ? null : message.params });
    return;
  }
  record('received.jsonl', line);
  if (!isObject) return;
  if (typeof message.method === 'string') {
    if (!('id' in message)) {
      if (message.method === 'session/cancel') cancels += 1;
      if (message.method === 'session/cancel' && cancelled) {
        const resolve = cancelled;
        cancelled = null;
        resolve();
      }
      return;
    }
    answer(message).catch((e) => {
      fs.appendFileSync(here('fake_errors.txt'), String(e && e.stack) + '\n');
    });
    return;
  }
  // The client's answer to one of the fake's own requests.
  record('answers.jsonl', line);
  const key = JSON.stringify(message.id);
  const resolve = waiting.get(key);
  if (resolve) {
    waiting.delete(key);
    resolve();
  }
}

let pending = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  pending = pending.length === 0 ? chunk : Buffer.concat([pending, chunk]);
  for (;;) {
    const nl = pending.indexOf(10);
    if (nl < 0) break;
    const line = pending.subarray(0, nl).toString('utf8');
    pending = pending.subarray(nl + 1);
    handleLine(line);
  }
});
process.stdin.on('end', () => {
  if (pending.length > 0) handleLine(pending.toString('utf8'));
  if (script.exit_on_stdin_end !== false) process.exit(0);
});

runSteps(script.start).catch((e) => {
  fs.appendFileSync(here('fake_errors.txt'), String(e && e.stack) + '\n');
});
