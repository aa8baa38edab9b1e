// The chat page: a model selector filled from GET /api/llm/config and a chat
// box that streams the reply of the chosen model.
"use strict";

const history = [];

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
  document.getElementById("status").textContent = select.options.length + " models";
}

function addMessage(role, text) {
  const item = document.createElement("div");
  item.className = "message " + role;
  item.textContent = text;
  document.getElementById("messages").appendChild(item);
  return item;
}

async function sendMessage(event) {
  event.preventDefault();
  const input = document.getElementById("message-input");
  const select = document.getElementById("model-select");
  const text = input.value.trim();
  if (!text || !select.value) {
    return;
  }
  input.value = "";
  addMessage("user", text);
  history.push({ role: "user", content: text });
  const status = document.getElementById("status");
  status.textContent = "Waiting for " + select.selectedOptions[0].textContent + "...";
  const reply = addMessage("assistant", "");
  let replyText = "";
  try {
    const response = await fetch("/api/chat/stream", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ model_index: Number(select.value), messages: history }),
    });
    if (!response.ok) {
      const body = await response.json().catch(() => ({}));
      throw new Error(body.error || "HTTP " + response.status);
    }
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) {
        break;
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
          continue;
        }
        const message = JSON.parse(data);
        if (message.error) {
          throw new Error(message.error);
        }
        replyText += message.delta;
        reply.textContent = replyText;
      }
    }
    history.push({ role: "assistant", content: replyText });
    status.textContent = "Done";
  } catch (error) {
    reply.remove();
    addMessage("error", String(error.message || error));
    status.textContent = "Failed";
  }
}

document.getElementById("chat-form").addEventListener("submit", sendMessage);
refreshModelSelector().catch((error) => {
  document.getElementById("status").textContent = "Could not load models: " + error;
});
