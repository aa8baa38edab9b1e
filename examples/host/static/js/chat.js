// The chat page: a model selector filled from GET /api/llm/config and a chat
// box that streams the reply of the chosen model.
//
// The conversation sent with each request holds only the turns that were
// answered: a failed turn stays on the page, marked as failed, with a Retry
// button, and is sent again only when the user retries it.
"use strict";

const history = []; // the answered turns, in order: what the next request carries
let conversation = 0; // bumped by "New chat": a reply to an older conversation is dropped
let inFlight = null; // the AbortController of the request being answered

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

async function refreshModelSelector() {
  const select = document.getElementById("model-select");
  const response = await fetch("/api/llm/config");
  const config = await response.json();
  select.replaceChildren();
  (config.models || []).forEach((model, index) => addOption(select, index, model.name));
  appendFreeModelOptions(select, config); // [FREE MODELS]
  setStatus(select.options.length + " models");
}

function setStatus(text) {
  document.getElementById("status").textContent = text;
}

function addMessage(role, text) {
  const item = document.createElement("div");
  item.className = "message " + role;
  item.textContent = text;
  document.getElementById("messages").appendChild(item);
  return item;
}

function setBusy(busy) {
  document.getElementById("send-button").disabled = busy;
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

// Read the host's event stream, showing the text as it comes; the whole reply.
async function readReply(response, bubble) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  let replyText = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) {
      throw new Error("The reply broke off before its end.");
    }
    buffer += decoder.decode(value, { stream: true });
    let end;
    while ((end = buffer.indexOf("\n\n")) >= 0) {
      const event = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      if (!event.startsWith("data: ")) {
        continue;
      }
      const data = event.slice(6);
      if (data === "[DONE]") {
        return replyText;
      }
      const message = JSON.parse(data);
      if (message.error) {
        throw new Error(message.error);
      }
      replyText += message.delta;
      bubble.textContent = replyText;
    }
  }
}

function showFailure(userBubble, text, sentence) {
  userBubble.classList.add("failed");
  userBubble.title = "Not answered: this message is not part of the conversation";
  const bubble = document.createElement("div");
  bubble.className = "message error";
  bubble.setAttribute("role", "alert");
  const line = document.createElement("span");
  line.className = "error-text";
  line.textContent = sentence;
  const retry = document.createElement("button");
  retry.type = "button";
  retry.className = "retry-button";
  retry.textContent = "Retry";
  retry.addEventListener("click", () => {
    userBubble.remove();
    bubble.remove();
    submit(text);
  });
  bubble.append(line, retry);
  userBubble.after(bubble);
}

// Send one user turn with the answered turns before it.  Only an answered
// turn joins the history; a failed one is left out of it.
async function submit(text) {
  const select = document.getElementById("model-select");
  if (!text || !select.value || inFlight) {
    return;
  }
  const myConversation = conversation;
  const controller = new AbortController();
  inFlight = controller;
  setBusy(true);
  setStatus("Waiting for " + select.selectedOptions[0].textContent + "...");
  const userBubble = addMessage("user", text);
  const reply = addMessage("assistant", "");
  const turn = { role: "user", content: text };
  try {
    let response;
    try {
      response = await fetch("/api/chat/stream", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ model_index: Number(select.value), messages: history.concat([turn]) }),
        signal: controller.signal,
      });
    } catch (error) {
      if (controller.signal.aborted) {
        throw error;
      }
      throw new Error("Could not reach the chat host (" + (error.message || error) + ").");
    }
    if (!response.ok) {
      throw new Error(await failureOf(response));
    }
    const replyText = await readReply(response, reply);
    if (myConversation !== conversation) {
      return;
    }
    history.push(turn, { role: "assistant", content: replyText });
    setStatus("Done");
  } catch (error) {
    if (controller.signal.aborted || myConversation !== conversation) {
      return; // "New chat" was pressed: this request no longer belongs to the page
    }
    reply.remove();
    showFailure(userBubble, text, String(error.message || error));
    setStatus("Failed");
  } finally {
    if (inFlight === controller) {
      inFlight = null;
      setBusy(false);
    }
  }
}

function sendMessage(event) {
  event.preventDefault();
  const input = document.getElementById("message-input");
  const text = input.value.trim();
  if (!text || inFlight) {
    return;
  }
  input.value = "";
  submit(text);
}

function newChat() {
  conversation += 1;
  if (inFlight) {
    inFlight.abort();
    inFlight = null;
  }
  history.length = 0;
  document.getElementById("messages").replaceChildren();
  setBusy(false);
  setStatus("New chat");
  document.getElementById("message-input").focus();
}

document.getElementById("chat-form").addEventListener("submit", sendMessage);
document.getElementById("new-chat-button").addEventListener("click", newChat);
refreshModelSelector().catch((error) => {
  setStatus("Could not load models: " + error);
});
