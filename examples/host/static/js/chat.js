// The chat page: a model selector filled from GET /api/llm/config and a chat
// box that streams the reply of the chosen model.
//
// The conversation sent with each request holds only the turns that were
// answered: a failed turn stays on the page, marked as failed, with a Retry
// button, and is sent again only when the user retries it.  A reply that the
// user stops keeps the text received so far and joins the conversation,
// marked as stopped.  The answered turns and the chosen model are kept in the
// browser's localStorage, so a reload shows the same conversation; "New chat"
// clears them.
//
// Replies are rendered from markdown by the small renderer below, which only
// ever creates a fixed set of elements and puts the reply's text in them as
// text: no HTML of a reply is parsed, and a link is made only for an http,
// https or mailto address.
"use strict";

const STORAGE_KEY = "orvanta-chat/conversation";
const FOLLOW_SLACK = 24; // px from the bottom that still count as "at the newest message"

const turns = []; // the answered turns, in order: {role, content, label?, stopped?}
let conversation = 0; // bumped by "New chat": a reply to an older conversation is dropped
let inFlight = null; // {controller, stopped} of the request being answered
let follow = true; // keep the newest message in view (false once the user scrolls up)

const $ = (id) => document.getElementById(id);

// -- markdown ----------------------------------------------------------------

const FENCE = /^( {0,3})(`{3,}|~{3,})[ \t]*([^\s`]*)[^`]*$/;
const HEADING = /^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$/;
const RULE = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const QUOTE = /^ {0,3}> ?(.*)$/;
const ITEM = /^( {0,3})([-*+]|\d{1,9}[.)])(?:([ \t]+)(.*))?$/;
const TABLE_RULE = /^ {0,3}\|?[ \t]*:?-+:?[ \t]*(\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;
const ESCAPABLE = /[!-/:-@[-`{-~]/;
const BARE_URL = /^https?:\/\/[^\s<>"'`]+/;
const LINK_SCHEMES = new Set(["http:", "https:", "mailto:"]);

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) {
    node.className = className;
  }
  if (text !== undefined) {
    node.textContent = text;
  }
  return node;
}

// The address of a link, or null: only absolute http(s) and mailto addresses.
function safeHref(raw) {
  const text = raw.trim();
  if (!/^(https?:\/\/|mailto:)/i.test(text)) {
    return null;
  }
  try {
    const url = new URL(text);
    return LINK_SCHEMES.has(url.protocol) ? url.href : null;
  } catch (_) {
    return null;
  }
}

function makeLink(href, parent) {
  const a = el("a");
  a.href = href;
  a.target = "_blank";
  a.rel = "noopener noreferrer nofollow";
  parent.append(a);
  return a;
}

function leadingSpaces(line) {
  return line.length - line.replace(/^ +/, "").length;
}

function isTableStart(lines, i) {
  return lines[i].includes("|") && i + 1 < lines.length && lines[i + 1].includes("-")
    && TABLE_RULE.test(lines[i + 1]) && (lines[i + 1].includes("|") || lines[i].trim().startsWith("|"));
}

// A line that ends a paragraph and starts another block.
function startsBlock(lines, i) {
  const line = lines[i];
  const item = ITEM.exec(line);
  return FENCE.test(line) || HEADING.test(line) || RULE.test(line) || QUOTE.test(line)
    || (item && item[4] && (!/\d/.test(item[2]) || item[2].startsWith("1"))) || isTableStart(lines, i);
}

function splitRow(line) {
  let text = line.trim();
  if (text.startsWith("|")) {
    text = text.slice(1);
  }
  if (text.endsWith("|") && !text.endsWith("\\|")) {
    text = text.slice(0, -1);
  }
  const cells = [];
  let cell = "";
  for (let i = 0; i < text.length; i += 1) {
    if (text[i] === "\\" && text[i + 1] === "|") {
      cell += "|";
      i += 1;
    } else if (text[i] === "|") {
      cells.push(cell.trim());
      cell = "";
    } else {
      cell += text[i];
    }
  }
  cells.push(cell.trim());
  return cells;
}

function renderTable(lines, i, parent) {
  const head = splitRow(lines[i]);
  const aligns = splitRow(lines[i + 1]).map((rule) => {
    if (rule.startsWith(":") && rule.endsWith(":")) return "center";
    if (rule.endsWith(":")) return "right";
    return rule.startsWith(":") ? "left" : "";
  });
  const wrap = el("div", "table-wrap");
  const table = el("table");
  const row = (cells, tag, into) => {
    const tr = el("tr");
    head.forEach((_, c) => {
      const cell = el(tag);
      if (aligns[c]) {
        cell.style.textAlign = aligns[c];
      }
      renderInline(cells[c] || "", cell);
      tr.append(cell);
    });
    into.append(tr);
  };
  const thead = el("thead");
  row(head, "th", thead);
  const tbody = el("tbody");
  i += 2;
  while (i < lines.length && lines[i].trim() !== "" && lines[i].includes("|")) {
    row(splitRow(lines[i]), "td", tbody);
    i += 1;
  }
  table.append(thead, tbody);
  wrap.append(table);
  parent.append(wrap);
  return i;
}

function renderCode(lines, i, parent) {
  const [, indent, fence, info] = FENCE.exec(lines[i]);
  const code = [];
  i += 1;
  for (; i < lines.length; i += 1) {
    const close = lines[i].trim();
    if (close.startsWith(fence) && /^(`+|~+)$/.test(close) && close[0] === fence[0]) {
      i += 1;
      break;
    }
    code.push(lines[i].slice(Math.min(indent.length, leadingSpaces(lines[i]))));
  }
  const lang = /^[\w+#.-]{1,24}$/.test(info) ? info : "";
  parent.append(codeBlock(code.join("\n"), lang));
  return i;
}

function codeBlock(text, lang) {
  const block = el("div", "code-block");
  const head = el("div", "code-head");
  head.append(el("span", "code-lang", lang || "code"));
  const copy = el("button", "copy-button", "Copy");
  copy.type = "button";
  copy.setAttribute("aria-label", "Copy code" + (lang ? " (" + lang + ")" : ""));
  copy.addEventListener("click", () => copyText(text, copy));
  head.append(copy);
  const pre = el("pre");
  const code = el("code", lang ? "language-" + lang : "", text);
  pre.append(code);
  block.append(head, pre);
  return block;
}

function renderList(lines, i, parent) {
  const first = ITEM.exec(lines[i]);
  const ordered = /\d/.test(first[2]);
  const list = el(ordered ? "ol" : "ul");
  if (ordered && parseInt(first[2], 10) !== 1) {
    list.start = parseInt(first[2], 10);
  }
  let loose = false;
  while (i < lines.length) {
    const m = ITEM.exec(lines[i]);
    if (!m || /\d/.test(m[2]) !== ordered || RULE.test(lines[i])) {
      break;
    }
    const markerIndent = m[1].length;
    const indent = markerIndent + m[2].length + (m[3] ? Math.min(m[3].length, 4) : 1);
    const body = [m[4] || ""];
    i += 1;
    while (i < lines.length) {
      const line = lines[i];
      if (line.trim() === "") {
        let j = i;
        while (j < lines.length && lines[j].trim() === "") j += 1;
        if (j < lines.length && leadingSpaces(lines[j]) >= indent) {
          loose = true;
          for (; i < j; i += 1) body.push("");
          continue;
        }
        break;
      }
      const spaces = leadingSpaces(line);
      if (spaces >= indent || (ITEM.test(line) && spaces > markerIndent)) {
        body.push(line.slice(Math.min(spaces, indent)));
      } else if (!ITEM.test(line) && !startsBlock(lines, i)) {
        body.push(line.trim()); // a lazy continuation of the item's paragraph
      } else {
        break;
      }
      i += 1;
    }
    const li = el("li");
    renderBlocks(body, li);
    list.append(li);
    if (i < lines.length && lines[i].trim() === "") {
      let j = i;
      while (j < lines.length && lines[j].trim() === "") j += 1;
      const next = j < lines.length ? ITEM.exec(lines[j]) : null;
      if (!next || /\d/.test(next[2]) !== ordered) {
        break;
      }
      loose = true;
      i = j;
    }
  }
  if (!loose) { // a tight list: its items' paragraphs are bare text
    list.querySelectorAll(":scope > li > p").forEach((p) => p.replaceWith(...p.childNodes));
  }
  parent.append(list);
  return i;
}

function renderBlocks(lines, parent) {
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (line.trim() === "") {
      i += 1;
    } else if (FENCE.test(line)) {
      i = renderCode(lines, i, parent);
    } else if (HEADING.test(line)) {
      const [, marks, text] = HEADING.exec(line);
      const heading = el("h" + Math.min(6, marks.length + 2), "md-heading");
      renderInline(text || "", heading);
      parent.append(heading);
      i += 1;
    } else if (RULE.test(line)) {
      parent.append(el("hr"));
      i += 1;
    } else if (QUOTE.test(line)) {
      const quoted = [];
      while (i < lines.length && lines[i].trim() !== "") {
        const m = QUOTE.exec(lines[i]);
        quoted.push(m ? m[1] : lines[i]);
        i += 1;
      }
      const quote = el("blockquote");
      renderBlocks(quoted, quote);
      parent.append(quote);
    } else if (ITEM.test(line)) {
      i = renderList(lines, i, parent);
    } else if (isTableStart(lines, i)) {
      i = renderTable(lines, i, parent);
    } else {
      const text = [line.trim()];
      i += 1;
      while (i < lines.length && lines[i].trim() !== "" && !startsBlock(lines, i)) {
        text.push(lines[i].trim());
        i += 1;
      }
      const p = el("p");
      renderInline(text.join("\n"), p);
      parent.append(p);
    }
  }
}

// The end of a run of the delimiter at `from` or later that closes an
// emphasis opened before it, or -1.
function findCloser(text, delim, from) {
  let at = text.indexOf(delim, from);
  while (at >= 0) {
    let end = at + delim.length;
    while (text[end] === delim[0]) end += 1;
    const before = text[at - 1];
    const after = text[end];
    const word = /[\p{L}\p{N}]/u;
    if (before !== undefined && !/\s/.test(before) && !(delim[0] === "_" && after && word.test(after))) {
      return end - delim.length;
    }
    at = text.indexOf(delim, end);
  }
  return -1;
}

// The index after the closing bracket that matches the one at `open`, or -1.
function matching(text, open, openChar, closeChar) {
  let depth = 0;
  for (let i = open; i < text.length; i += 1) {
    if (text[i] === "\\") {
      i += 1;
    } else if (text[i] === openChar) {
      depth += 1;
    } else if (text[i] === closeChar) {
      depth -= 1;
      if (depth === 0) {
        return i + 1;
      }
    }
  }
  return -1;
}

// Inline markdown into `parent`; inside a link (inLink) no further link is made.
function renderInline(text, parent, inLink) {
  let buffer = "";
  const flush = () => {
    if (buffer) {
      parent.append(document.createTextNode(buffer));
      buffer = "";
    }
  };
  let i = 0;
  while (i < text.length) {
    const ch = text[i];
    const rest = text.slice(i);
    if (ch === "\\" && i + 1 < text.length && ESCAPABLE.test(text[i + 1])) {
      buffer += text[i + 1];
      i += 2;
      continue;
    }
    if (ch === "\n") {
      flush();
      parent.append(el("br"));
      i += 1;
      continue;
    }
    if (ch === "`") {
      const run = /^`+/.exec(rest)[0];
      let close = text.indexOf(run, i + run.length);
      while (close >= 0 && text[close + run.length] === "`") {
        let end = close;
        while (text[end] === "`") end += 1;
        close = text.indexOf(run, end);
      }
      if (close < 0) {
        buffer += run;
        i += run.length;
        continue;
      }
      let code = text.slice(i + run.length, close).replace(/\n/g, " ");
      if (code.length > 2 && code.startsWith(" ") && code.endsWith(" ") && code.trim()) {
        code = code.slice(1, -1);
      }
      flush();
      parent.append(el("code", "", code));
      i = close + run.length;
      continue;
    }
    if (ch === "*" || ch === "_" || ch === "~") {
      const double = text[i + 1] === ch;
      const delim = double ? ch + ch : ch;
      const prev = text[i - 1];
      const opens = text[i + delim.length] !== undefined && !/\s/.test(text[i + delim.length])
        && !(ch === "_" && prev && /[\p{L}\p{N}]/u.test(prev)) && (ch !== "~" || double);
      const close = opens ? findCloser(text, delim, i + delim.length + 1) : -1;
      if (close > 0) {
        flush();
        const tag = ch === "~" ? "del" : (double ? "strong" : "em");
        const inner = el(tag);
        renderInline(text.slice(i + delim.length, close), inner, inLink);
        parent.append(inner);
        i = close + delim.length;
        continue;
      }
      let end = i;
      while (text[end] === ch) end += 1;
      buffer += text.slice(i, end);
      i = end;
      continue;
    }
    if (!inLink && (ch === "[" || (ch === "!" && text[i + 1] === "["))) {
      const open = ch === "!" ? i + 1 : i;
      const label = matching(text, open, "[", "]");
      if (label > 0 && text[label] === "(") {
        const target = matching(text, label, "(", ")");
        if (target > 0) {
          const inside = text.slice(label + 1, target - 1).trim();
          const address = inside.startsWith("<") ? inside.slice(1, inside.indexOf(">") >>> 0)
            : inside.split(/\s+/)[0];
          const href = safeHref(address);
          if (href) {
            flush();
            // An image is shown as a link to it: the page loads nothing a reply names.
            renderInline(text.slice(open + 1, label - 1) || href, makeLink(href, parent), true);
          } else {
            buffer += text.slice(i, target); // an address of another kind stays text
          }
          i = target;
          continue;
        }
      }
    }
    if (!inLink && ch === "<") {
      const auto = /^<((?:https?:\/\/|mailto:)[^\s<>]+)>/i.exec(rest);
      const href = auto && safeHref(auto[1]);
      if (href) {
        flush();
        makeLink(href, parent).textContent = auto[1];
        i += auto[0].length;
        continue;
      }
    }
    if (!inLink && (ch === "h" || ch === "H") && !/[\p{L}\p{N}/]/u.test(text[i - 1] || " ")) {
      const bare = BARE_URL.exec(rest);
      if (bare) {
        let url = bare[0].replace(/[.,:;!?*_~]+$/, "");
        while (url.endsWith(")") && (url.match(/\(/g) || []).length < (url.match(/\)/g) || []).length) {
          url = url.slice(0, -1);
        }
        const href = safeHref(url);
        if (href) {
          flush();
          makeLink(href, parent).textContent = url;
          i += url.length;
          continue;
        }
      }
    }
    buffer += ch;
    i += 1;
  }
  flush();
}

// A fragment of the reply's text rendered from markdown.
function renderMarkdown(text) {
  const fragment = document.createDocumentFragment();
  renderBlocks(String(text).replace(/\r\n?/g, "\n").split("\n"), fragment);
  return fragment;
}

async function copyText(text, button) {
  let copied = false;
  try {
    await navigator.clipboard.writeText(text);
    copied = true;
  } catch (_) {
    const scratch = el("textarea");
    scratch.value = text;
    scratch.setAttribute("readonly", "");
    scratch.className = "visually-hidden";
    document.body.append(scratch);
    scratch.select();
    try {
      copied = document.execCommand("copy");
    } catch (_) {
      copied = false;
    }
    scratch.remove();
    button.focus();
  }
  button.textContent = copied ? "Copied" : "Copy failed";
  setTimeout(() => { button.textContent = "Copy"; }, 2000);
}

// -- the conversation on the page --------------------------------------------

function setStatus(text) {
  $("status").textContent = text;
}

function modelLabel() {
  const select = $("model-select");
  return select.selectedOptions[0] ? select.selectedOptions[0].textContent : "";
}

function addMessage(role, text, label) {
  const item = el("div", "message " + role);
  const author = el("p", "message-author" + (role === "user" ? " visually-hidden" : ""),
    role === "user" ? "You" : label || "Assistant");
  const body = el("div", "message-body");
  if (role === "assistant") {
    body.append(renderMarkdown(text));
  } else {
    body.textContent = text;
  }
  item.append(author, body);
  $("messages").appendChild(item);
  updateEmptyState();
  scrollToNewest();
  return item;
}

function markStopped(bubble) {
  bubble.classList.add("stopped");
  bubble.append(el("p", "message-note", "Stopped"));
}

function updateEmptyState() {
  $("empty-state").hidden = $("messages").children.length > 0;
}

function showFreeModels(config) { // [FREE MODELS]
  const list = $("free-model-list"); // [FREE MODELS]
  list.replaceChildren(); // [FREE MODELS]
  (config.free_models || []).forEach((entry, position) => { // [FREE MODELS]
    const button = el("button", "model-choice"); // [FREE MODELS]
    button.type = "button"; // [FREE MODELS]
    button.append(el("strong", "", entry.name), el("span", "model-id", entry.model)); // [FREE MODELS]
    button.setAttribute("aria-label", "Chat with " + entry.name); // [FREE MODELS]
    button.addEventListener("click", () => { // [FREE MODELS]
      $("model-select").value = String(config.free_model_base + position); // [FREE MODELS]
      saveConversation(); // [FREE MODELS]
      $("message-input").focus(); // [FREE MODELS]
    }); // [FREE MODELS]
    const item = el("li"); // [FREE MODELS]
    item.append(button); // [FREE MODELS]
    list.append(item); // [FREE MODELS]
  }); // [FREE MODELS]
  $("free-models-intro").hidden = list.children.length === 0; // [FREE MODELS]
} // [FREE MODELS]

// -- following the newest message --------------------------------------------

function atBottom() {
  const pane = $("conversation");
  return pane.scrollHeight - pane.scrollTop - pane.clientHeight <= FOLLOW_SLACK;
}

// After the conversation grew: keep the newest message in view, unless the
// user has scrolled up to read; then offer a way back.
function scrollToNewest(force) {
  const pane = $("conversation");
  if (force) {
    follow = true;
  }
  if (follow) {
    pane.scrollTop = pane.scrollHeight;
  }
  $("jump-button").hidden = follow || atBottom();
}

function onScroll() {
  follow = atBottom();
  $("jump-button").hidden = follow;
}

// A scroll up by wheel, touch or key stops the following at once, before the
// scroll event that would say so (a growing reply must not pull the view back).
function onScrollIntent(event) {
  const keys = ["ArrowUp", "PageUp", "Home"];
  if ((event.type === "wheel" && event.deltaY < 0) || event.type === "touchmove"
      || (event.type === "keydown" && keys.includes(event.key))) {
    follow = false;
  }
}

// -- keeping the conversation ------------------------------------------------

function saveConversation() {
  try {
    localStorage.setItem(STORAGE_KEY, JSON.stringify({ model: $("model-select").value, turns }));
  } catch (_) {
    // No storage (private mode, quota): the conversation lasts as long as the page.
  }
}

// The kept conversation, or an empty one when there is none or it is not one.
function loadConversation() {
  let kept = null;
  try {
    kept = JSON.parse(localStorage.getItem(STORAGE_KEY) || "null");
  } catch (_) {
    kept = null;
  }
  const valid = kept && typeof kept === "object" && Array.isArray(kept.turns)
    && kept.turns.every((t, n) => t && typeof t === "object" && t.role === (n % 2 ? "assistant" : "user")
      && typeof t.content === "string" && (t.label === undefined || typeof t.label === "string"))
    && kept.turns.length % 2 === 0;
  if (!valid) {
    return { model: null, turns: [] };
  }
  return {
    model: typeof kept.model === "string" ? kept.model : null,
    turns: kept.turns.map((t) => ({ role: t.role, content: t.content, label: t.label, stopped: t.stopped === true })),
  };
}

function restoreConversation(kept) {
  kept.turns.forEach((turn) => {
    turns.push(turn);
    const bubble = addMessage(turn.role, turn.content, turn.label);
    if (turn.stopped) {
      markStopped(bubble);
    }
  });
  scrollToNewest(true);
}

// -- talking to the host -----------------------------------------------------

function addOption(select, index, label) {
  const option = document.createElement("option");
  option.value = String(index);
  option.textContent = label;
  select.appendChild(option);
}

function appendFreeModelOptions(select, config) { // [FREE MODELS]
  const base = config.free_model_base; // [FREE MODELS]
  (config.free_models || []).forEach((entry, position) => { // [FREE MODELS]
    addOption(select, base + position, entry.name + " (free)"); // [FREE MODELS]
  }); // [FREE MODELS]
} // [FREE MODELS]

async function refreshModelSelector(keptModel) {
  const select = $("model-select");
  const response = await fetch("/api/llm/config");
  const config = await response.json();
  select.replaceChildren();
  (config.models || []).forEach((model, index) => addOption(select, index, model.name));
  appendFreeModelOptions(select, config); // [FREE MODELS]
  showFreeModels(config); // [FREE MODELS]
  if (keptModel !== null && [...select.options].some((o) => o.value === keptModel)) {
    select.value = keptModel;
  }
  setStatus(select.options.length + " models");
}

function setBusy(busy) {
  $("send-button").disabled = busy;
  $("send-button").hidden = busy;
  $("stop-button").hidden = !busy;
  document.querySelectorAll(".retry-button").forEach((button) => { button.disabled = busy; });
}

// The host answers a failed request with {"error": "<one sentence>", ...};
// anything else (a proxy's page, a dropped connection) gets a sentence here.
async function failureOf(response) {
  const body = await response.json().catch(() => null);
  if (body && typeof body.error === "string" && body.error) {
    return body.error;
  }
  return "The chat host answered HTTP " + response.status + " without an explanation.";
}

// Read the host's event stream, showing the text as it comes (progress.text
// holds what came so far); the whole reply.
async function readReply(response, bubble, progress) {
  const body = bubble.querySelector(".message-body");
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) {
      throw new Error("The reply broke off before its end.");
    }
    buffer += decoder.decode(value, { stream: true });
    const before = progress.text;
    let finished = false;
    let end;
    while (!finished && (end = buffer.indexOf("\n\n")) >= 0) {
      const event = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      if (!event.startsWith("data: ")) {
        continue;
      }
      const data = event.slice(6);
      if (data === "[DONE]") {
        finished = true;
        continue;
      }
      const message = JSON.parse(data);
      if (message.error) {
        throw new Error(message.error);
      }
      progress.text += message.delta;
    }
    if (progress.text !== before) {
      body.replaceChildren(renderMarkdown(progress.text));
      scrollToNewest();
    }
    if (finished) {
      return progress.text;
    }
  }
}

function showFailure(userBubble, text, sentence) {
  userBubble.classList.add("failed");
  userBubble.title = "Not answered: this message is not part of the conversation";
  const bubble = el("div", "message error");
  bubble.setAttribute("role", "alert");
  const retry = el("button", "retry-button", "Retry");
  retry.type = "button";
  retry.addEventListener("click", () => {
    userBubble.remove();
    bubble.remove();
    submit(text);
  });
  bubble.append(el("span", "error-text", sentence), retry);
  userBubble.after(bubble);
  scrollToNewest();
}

// Send one user turn with the answered turns before it.  Only an answered
// (or stopped) turn joins the conversation; a failed one is left out of it.
async function submit(text) {
  const select = $("model-select");
  if (!text || !select.value || inFlight) {
    return;
  }
  const myConversation = conversation;
  const request = { controller: new AbortController(), stopped: false };
  inFlight = request;
  setBusy(true);
  const label = modelLabel();
  setStatus("Waiting for " + label + "...");
  scrollToNewest(true);
  const userBubble = addMessage("user", text);
  const reply = addMessage("assistant", "", label);
  reply.setAttribute("aria-busy", "true");
  const turn = { role: "user", content: text };
  const progress = { text: "" };
  try {
    let response;
    try {
      response = await fetch("/api/chat/stream", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({
          model_index: Number(select.value),
          messages: turns.map(({ role, content }) => ({ role, content })).concat([turn]),
        }),
        signal: request.controller.signal,
      });
    } catch (error) {
      if (request.controller.signal.aborted) {
        throw error;
      }
      throw new Error("Could not reach the chat host (" + (error.message || error) + ").");
    }
    if (!response.ok) {
      throw new Error(await failureOf(response));
    }
    const replyText = await readReply(response, reply, progress);
    if (myConversation !== conversation) {
      return;
    }
    turns.push(turn, { role: "assistant", content: replyText, label });
    saveConversation();
    setStatus("Done");
  } catch (error) {
    if (myConversation !== conversation) {
      return; // "New chat" was pressed: this request no longer belongs to the page
    }
    if (request.stopped) {
      if (progress.text) { // what came so far stays, as the reply
        markStopped(reply);
        turns.push(turn, { role: "assistant", content: progress.text, label, stopped: true });
        saveConversation();
      } else {
        reply.remove();
        showFailure(userBubble, text, "Stopped before " + label + " replied.");
      }
      setStatus("Stopped");
      return;
    }
    reply.remove();
    showFailure(userBubble, text, String(error.message || error));
    setStatus("Failed");
  } finally {
    reply.removeAttribute("aria-busy");
    if (inFlight === request) {
      inFlight = null;
      setBusy(false);
      if (document.activeElement === document.body || document.activeElement === null) {
        $("message-input").focus(); // the Stop button that had the focus is gone
      }
    }
  }
}

function stopReply() {
  if (inFlight) {
    inFlight.stopped = true;
    inFlight.controller.abort();
  }
}

function sendMessage(event) {
  event.preventDefault();
  const input = $("message-input");
  const text = input.value.trim();
  if (!text || inFlight) {
    return;
  }
  input.value = "";
  fitInput();
  submit(text);
  input.focus();
}

// Enter sends; Shift+Enter (and Enter while composing text) adds a line.
function onInputKey(event) {
  if (event.key === "Enter" && !event.shiftKey && !event.isComposing && !event.altKey && !event.ctrlKey
      && !event.metaKey) {
    event.preventDefault();
    if (!inFlight) {
      $("chat-form").requestSubmit();
    }
  }
}

// The input grows with its text, up to a third of the window.
function fitInput() {
  const input = $("message-input");
  input.style.height = "auto";
  input.style.height = Math.min(input.scrollHeight + 2, Math.max(window.innerHeight / 3, 60)) + "px";
}

function newChat() {
  conversation += 1;
  if (inFlight) {
    inFlight.controller.abort();
    inFlight = null;
  }
  turns.length = 0;
  saveConversation();
  $("messages").replaceChildren();
  updateEmptyState();
  scrollToNewest(true);
  setBusy(false);
  setStatus("New chat");
  $("message-input").focus();
}

const kept = loadConversation();
restoreConversation(kept);
updateEmptyState();
$("chat-form").addEventListener("submit", sendMessage);
$("message-input").addEventListener("keydown", onInputKey);
$("message-input").addEventListener("input", fitInput);
$("stop-button").addEventListener("click", stopReply);
$("new-chat-button").addEventListener("click", newChat);
$("jump-button").addEventListener("click", () => scrollToNewest(true));
$("model-select").addEventListener("change", saveConversation);
$("conversation").addEventListener("scroll", onScroll, { passive: true });
["wheel", "touchmove", "keydown"].forEach((type) => {
  $("conversation").addEventListener(type, onScrollIntent, { passive: true });
});
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && inFlight) {
    stopReply();
  }
});
window.addEventListener("resize", () => scrollToNewest());
refreshModelSelector(kept.model).catch((error) => {
  setStatus("Could not load models: " + error);
});
