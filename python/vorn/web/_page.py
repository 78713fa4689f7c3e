"""The page: plain HTML and a small script; every value is inserted as text, never as markup."""

PAGE = r"""<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{title}}</title>
<style>
  body { font: 14px/1.4 system-ui, "DejaVu Sans", sans-serif; margin: 0; background: #f4f5f7; color: #1d2330; }
  header { display: flex; align-items: center; gap: 16px; padding: 10px 20px; background: #1d2330; color: #fff; }
  header h1 { font-size: 17px; margin: 0; font-weight: 600; }
  header .status { font-size: 12px; opacity: .8; }
  header button { margin-left: auto; padding: 5px 14px; border: 0; border-radius: 4px; background: #e8ebf2;
                  cursor: pointer; }
  main { display: flex; flex-wrap: wrap; gap: 14px; padding: 16px 20px; align-items: flex-start; }
  section { background: #fff; border-radius: 6px; box-shadow: 0 1px 3px rgba(0,0,0,.12); padding: 10px 14px;
            min-width: 300px; }
  section h2 { font-size: 15px; margin: 0; }
  section p { margin: 2px 0 8px; color: #5b6475; font-size: 12px; }
  table { border-collapse: collapse; width: 100%; }
  td { padding: 3px 6px; border-top: 1px solid #eef0f4; vertical-align: top; }
  td.name { color: #5b6475; white-space: nowrap; }
  td.value { font-variant-numeric: tabular-nums; max-width: 420px; word-break: break-word; }
  td.value.computed { color: #0b5394; }
  input[type=text] { width: 130px; padding: 2px 4px; border: 1px solid #c5cad6; border-radius: 3px; font: inherit; }
  input.invalid { border-color: #c62828; background: #fff3f3; }
  td.error { color: #c62828; font-size: 12px; max-width: 260px; }
  .changed { animation: flash 1.2s ease-out; }
  @keyframes flash { from { background: #fff3b0; } to { background: transparent; } }
</style>
</head>
<body>
<header><h1>{{title}}</h1><span class="status" id="status">connecting…</span>
<span class="status" id="notice"></span><button id="reset" type="button">Reset my scenario</button></header>
<main id="objects"></main>
<script>
"use strict";
const stats = { messages: 0, pages: 0, edits: 0, lastValues: 0 };
window.vornStats = stats;
const cells = new Map();
let ws = null;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function status(text) { document.getElementById("status").textContent = text; }
function notice(text) { document.getElementById("notice").textContent = text || ""; }
function send(msg) { if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg)); }

function draw(page) {
  const main = document.getElementById("objects");
  main.replaceChildren();
  cells.clear();
  for (const obj of page.objects) {
    const sec = el("section");
    sec.dataset.key = obj.key;
    sec.append(el("h2", "", obj.key));
    if (obj.doc) sec.append(el("p", "", obj.doc));
    const table = el("table");
    for (const f of obj.fields) {
      const tr = el("tr");
      tr.dataset.field = obj.key + "." + f.name;
      const value = el("td", f.input ? "value" : "value computed");
      const error = el("td", "error");
      let input = null;
      if (f.input) {
        input = el("input");
        if (f.input === "checkbox") { input.type = "checkbox"; input.checked = f.text === "true"; }
        else { input.type = "text"; input.value = f.text; if (f.input === "number") input.inputMode = "decimal"; }
        input.name = f.name;
        const submit = () => send({ type: "edit", key: obj.key, name: f.name,
                                    value: input.type === "checkbox" ? String(input.checked) : input.value });
        input.addEventListener("change", submit);
        value.append(input);
      } else {
        value.textContent = f.text;
      }
      if (f.style) value.title = f.style;
      tr.append(el("td", "name", f.name), value, error);
      table.append(tr);
      cells.set(tr.dataset.field, { value, input, error });
    }
    sec.append(table);
    main.append(sec);
  }
}

function show(key, name, text, style) {
  const c = cells.get(key + "." + name);
  if (!c) return;
  if (c.input) {
    if (c.input.type === "checkbox") c.input.checked = text === "true"; else c.input.value = text;
    c.input.classList.remove("invalid");
  } else {
    c.value.textContent = text;
  }
  c.value.title = style || "";
  c.value.classList.remove("changed");
  void c.value.offsetWidth;  // restart the highlight
  c.value.classList.add("changed");
}

function edited(m) {
  stats.edits += 1;
  stats.lastValues = m.values.length;
  for (const [key, name, text, style] of m.values) show(key, name, text, style);
  const c = cells.get(m.key + "." + m.name);
  if (c) {
    c.error.textContent = m.error || "";
    if (c.input) c.input.classList.toggle("invalid", !!m.error);
  }
  notice(m.error ? "" : m.values.length + " values updated");
}

function connect() {
  ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws");
  ws.onopen = () => status("loading…");
  ws.onclose = () => status("disconnected - reload the page to start again");
  ws.onmessage = (ev) => {
    stats.messages += 1;
    const m = JSON.parse(ev.data);
    if (m.type === "page") { stats.pages += 1; draw(m); notice(""); status("connected"); }
    else if (m.type === "edit") edited(m);
    else if (m.type === "refused") notice(m.error);
  };
}
document.getElementById("reset").addEventListener("click", () => send({ type: "reset" }));
connect();
</script>
</body>
</html>
"""
