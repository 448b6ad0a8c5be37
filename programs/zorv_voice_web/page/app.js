// The page: the tree of folders and topics, a topic's text, recordings and
// transforms, recording from the microphone, and search as you type. Every
// call goes to the companion (/rpc, passed on to the service; /upload,
// /audio, /transform); text from the service is only ever set as text, and
// Markdown is rendered by marked and sanitised by DOMPurify.

const $ = (id) => document.getElementById(id);

const state = {
  folder: '',          // the folder new folders and topics go into
  selected: null,      // {kind: 'folder' | 'topic', record}
  expanded: new Set(), // folder paths open in the tree
  styles: [],
};

let nextId = 1;

// One JSON-RPC call; its result, or an Error with the service's message.
async function rpc(method, params = {}) {
  const name = method.startsWith('rpc.') ? method : `voiceservice.${method}`;
  const response = await fetch('/rpc', {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({jsonrpc: '2.0', id: nextId++, method: name, params}),
  });
  let body;
  try {
    body = await response.json();
  } catch {
    throw new Error(`the companion answered ${response.status}`);
  }
  if (body.error) throw new Error(body.error.message || 'failed');
  return body.result;
}

function showError(error) {
  const message = $('message');
  message.textContent = error instanceof Error ? error.message : String(error);
  message.hidden = false;
}

function clearError() {
  $('message').hidden = true;
}

// Runs an action, showing its failure.
async function attempt(action) {
  clearError();
  try {
    return await action();
  } catch (error) {
    showError(error);
    return undefined;
  }
}

// The folders and topics directly in `path`, with sid, name and
// parent_path only.
async function listing(path) {
  const response = await fetch(`/tree?path=${encodeURIComponent(path)}`);
  const body = await response.json().catch(() => ({error: {message: `the companion answered ${response.status}`}}));
  if (body.error) throw new Error(body.error.message || 'failed');
  return body;
}

const fullPath = (record) => (record.parent_path ? `${record.parent_path}/${record.name}` : record.name);

function element(tag, properties = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(properties)) {
    if (key === 'text') node.textContent = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

// ---- dialog: a question with an optional text field ----

function ask(text, {input = null, ok = 'OK'} = {}) {
  const dialog = $('dialog');
  $('dialog-text').textContent = text;
  const field = $('dialog-input');
  field.hidden = input === null;
  field.value = input ?? '';
  $('dialog-ok').textContent = ok;
  return new Promise((resolve) => {
    const finish = (value) => {
      dialog.close();
      $('dialog-ok').onclick = null;
      $('dialog-cancel').onclick = null;
      field.onkeydown = null;
      dialog.oncancel = null;
      resolve(value);
    };
    $('dialog-ok').onclick = () => finish(input === null ? true : field.value);
    $('dialog-cancel').onclick = () => finish(null);
    field.onkeydown = (event) => {
      if (event.key !== 'Enter') return;
      // Kept from the button that gets the focus back, which would take
      // the Enter as a click.
      event.preventDefault();
      finish(field.value);
    };
    dialog.oncancel = () => finish(null);
    dialog.showModal();
    (input === null ? $('dialog-ok') : field).focus();
  });
}

// ---- the tree ----

// Lists the folder `path` into `list`, and the folders below it that are
// open, before it returns.
async function fillFolder(path, list) {
  const entries = await listing(path);
  list.replaceChildren();
  const pending = [];
  const folders = [...entries.folders].sort((a, b) => a.name.localeCompare(b.name));
  for (const folder of folders) list.append(folderItem(folder, pending));
  for (const missing of entries.missing_folders || []) {
    list.append(folderItem({sid: '', name: missing.split('/').pop(), parent_path: path}, pending));
  }
  const topics = [...entries.topics].sort((a, b) => a.name.localeCompare(b.name));
  for (const topic of topics) {
    list.append(element('li', {role: 'none'}, [
      element('button', {type: 'button', class: 'item topic', dir: 'auto', text: topic.name,
                         dataset: {sid: topic.sid, path: fullPath(topic)},
                         onclick: () => attempt(() => openTopic(topic.sid))}),
    ]));
  }
  await Promise.all(pending);
}

// A folder's item; an open folder's listing joins `pending`.
function folderItem(folder, pending) {
  const path = fullPath(folder);
  const open = state.expanded.has(path);
  const children = element('ul', {role: 'group'});
  children.hidden = !open;
  const toggle = element('button', {type: 'button', class: 'toggle', 'aria-expanded': String(open),
                                    'aria-label': `Open ${folder.name}`, text: open ? '▾' : '▸'});
  toggle.addEventListener('click', () => attempt(async () => {
    const opening = children.hidden;
    if (opening) {
      state.expanded.add(path);
      await fillFolder(path, children);
    } else {
      state.expanded.delete(path);
    }
    children.hidden = !opening;
    toggle.setAttribute('aria-expanded', String(opening));
    toggle.textContent = opening ? '▾' : '▸';
  }));
  const label = element('button', {type: 'button', class: 'item folder', dir: 'auto', text: `${folder.name}/`,
                                   dataset: {sid: folder.sid, path},
                                   onclick: () => selectFolder(folder)});
  const item = element('li', {role: 'none'}, [toggle, label, children]);
  if (open) pending.push(fillFolder(path, children));
  return item;
}

async function refreshTree() {
  await fillFolder('', $('tree'));
  markCurrent();
}

function markCurrent() {
  for (const button of document.querySelectorAll('.tree .item')) {
    const selected = state.selected && button.dataset.sid === state.selected.record.sid &&
        button.classList.contains(state.selected.kind);
    button.setAttribute('aria-current', String(Boolean(selected)));
  }
}

function setFolder(path) {
  state.folder = path;
  $('current-folder').textContent = path || '(top)';
}

function selectFolder(folder) {
  clearError();
  state.selected = {kind: 'folder', record: folder};
  setFolder(fullPath(folder));
  $('topic').hidden = true;
  $('folder-view').hidden = false;
  $('folder-name').textContent = folder.name;
  $('folder-path').textContent = fullPath(folder);
  markCurrent();
}

// ---- a topic ----

async function openTopic(sid, hit = null) {
  const entries = await rpc('get_by_sid', {sid});
  const topic = entries.topics[0];
  if (!topic) throw new Error('the topic is gone');
  state.selected = {kind: 'topic', record: topic};
  setFolder(topic.parent_path);
  $('folder-view').hidden = true;
  $('topic').hidden = false;
  $('topic-name').textContent = topic.name;
  $('topic-path').textContent = fullPath(topic);
  $('content').value = topic.content;
  $('save-status').textContent = '';
  showFound(hit);
  renderRecordings(topic);
  await renderTransforms(topic);
  markCurrent();
}

// The search hit a topic was opened from: its snippet with the match
// marked, and the match selected in the text when it is there.
function showFound(hit) {
  const found = $('found');
  found.replaceChildren();
  found.hidden = !hit;
  if (!hit) return;
  const where = hit.field === 'content' ? 'text' : hit.key ? `${hit.field} ${hit.key}` : hit.field;
  found.append(element('span', {text: `Found in the ${where}: `}), snippetNodes(hit.snippet, 'found-snippet'));
  const term = (/«([^»]*)»/.exec(hit.snippet) || [])[1];
  if (hit.field === 'content' && term) {
    const at = $('content').value.toLowerCase().indexOf(term.toLowerCase());
    if (at >= 0) $('content').setSelectionRange(at, at + term.length);
  }
}

function renderRecordings(topic) {
  const list = $('recordings');
  list.replaceChildren();
  for (const audio of topic.audio_files || []) {
    const query = `topic=${encodeURIComponent(topic.sid)}&name=${encodeURIComponent(audio.filename)}`;
    const transcript = element('p', {class: 'transcript', dir: 'auto'});
    const item = element('li', {}, [
      element('span', {dir: 'auto', text: `${audio.filename} (${audio.format}, ${Math.round(audio.size / 1024)} KiB) `}),
      element('button', {type: 'button', class: 'transcribe', text: 'Transcribe',
                         onclick: () => attempt(() => transcribe(topic, audio.filename))}),
      element('audio', {controls: '', preload: 'none', src: `/audio?${query}`}),
      transcript,
    ]);
    list.append(item);
    rpc('get_transcript', {topic_sid: topic.sid, filename: audio.filename})
        .then((t) => { transcript.textContent = t.text; })
        .catch(() => { transcript.textContent = ''; });
  }
  if (!list.children.length) list.append(element('li', {text: 'None yet.'}));
}

let markdownReady = false;

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'}[c]));
}

// Markdown as sanitised HTML; raw HTML in it is shown as text. Without the
// renderer, the Markdown itself as text.
function renderMarkdown(markdown, into) {
  if (window.marked && window.DOMPurify) {
    if (!markdownReady) {
      window.marked.use({renderer: {html: (html) => escapeHtml(typeof html === 'string' ? html : html.text)}});
      markdownReady = true;
    }
    into.innerHTML = window.DOMPurify.sanitize(window.marked.parse(markdown));
  } else {
    into.append(element('div', {class: 'markdown-source', text: markdown}));
  }
}

// The renderer and the sanitiser, loaded the first time a transform is
// shown, so that the first page load carries neither.
let rendererLoading = null;

function loadRenderer() {
  const load = (src) => new Promise((resolve) => {
    const script = element('script', {src});
    script.addEventListener('load', resolve);
    script.addEventListener('error', resolve);  // Markdown is then shown as text
    document.head.append(script);
  });
  rendererLoading ??= Promise.all([load('/vendor/marked.js'), load('/vendor/purify.js')]);
  return rendererLoading;
}

async function renderTransforms(topic) {
  const holder = $('transforms');
  holder.replaceChildren();
  if ((topic.transforms || []).length) await loadRenderer();
  for (const transform of topic.transforms || []) {
    const query = `topic=${encodeURIComponent(topic.sid)}&name=${encodeURIComponent(transform.filename)}`;
    const response = await fetch(`/transform?${query}`);
    const body = element('div', {class: 'markdown', dir: 'auto'});
    if (response.ok) renderMarkdown(await response.text(), body);
    else body.textContent = 'cannot be read';
    holder.append(element('article', {class: 'transform', dataset: {style: transform.style}},
                          [element('h4', {text: transform.style}), body]));
  }
}

async function loadStyles() {
  const described = await rpc('rpc.discover');
  const styles = described?.components?.schemas?.TransformStyle?.enum || [];
  state.styles = styles.filter((s) => typeof s === 'string');
  const holder = $('styles');
  holder.replaceChildren();
  for (const style of state.styles) {
    holder.append(element('button', {type: 'button', class: 'style-button', dataset: {style}, text: style,
                                     onclick: () => attempt(() => transform(style))}));
  }
}

async function transform(style) {
  const topic = state.selected.record;
  const buttons = document.querySelectorAll('.style-button');
  buttons.forEach((b) => { b.disabled = true; });
  $('transform-progress').hidden = false;
  $('transform-status').textContent = `Rewriting as ${style}…`;
  try {
    await rpc('transform_content', {topic_sid: topic.sid, style});
    $('transform-status').textContent = `Rewritten as ${style}.`;
    await openTopic(topic.sid);
  } catch (error) {
    $('transform-status').textContent = '';
    throw error;
  } finally {
    $('transform-progress').hidden = true;
    buttons.forEach((b) => { b.disabled = false; });
  }
}

async function save() {
  const topic = state.selected.record;
  const saved = await rpc('save_content', {topic_sid: topic.sid, content: $('content').value});
  state.selected.record = saved;
  $('save-status').textContent = 'Saved.';
}

// ---- create, rename, move, delete ----

async function newFolder() {
  const name = await ask(`New folder in ${state.folder || 'the top level'}:`, {input: '', ok: 'Create'});
  if (!name) return;
  const folder = await rpc('create_folder', {name, parent_path: state.folder});
  if (state.folder) state.expanded.add(state.folder);
  await refreshTree();
  selectFolder(folder);
}

async function newTopic() {
  const name = await ask(`New topic in ${state.folder || 'the top level'}:`, {input: '', ok: 'Create'});
  if (!name) return;
  const topic = await rpc('create_topic', {name, parent_path: state.folder});
  if (state.folder) state.expanded.add(state.folder);
  await refreshTree();
  await openTopic(topic.sid);
}

async function renameSelected() {
  const {kind, record} = state.selected;
  const name = await ask(`New name for ${fullPath(record)}:`, {input: record.name, ok: 'Rename'});
  if (!name || name === record.name) return;
  const renamed = kind === 'topic' ? await rpc('rename_topic', {topic_sid: record.sid, new_name: name})
                                   : await rpc('rename_folder', {folder_sid: record.sid, new_name: name});
  await refreshTree();
  if (kind === 'topic') await openTopic(renamed.sid);
  else selectFolder(renamed);
}

async function moveSelected() {
  const {kind, record} = state.selected;
  const dest = await ask(`Move ${fullPath(record)} into the folder (empty for the top level):`,
                         {input: record.parent_path, ok: 'Move'});
  if (dest === null) return;
  const moved = kind === 'topic' ? await rpc('move_topic', {topic_sid: record.sid, dest_path: dest})
                                 : await rpc('move_folder', {folder_sid: record.sid, dest_path: dest});
  if (dest) state.expanded.add(dest);
  await refreshTree();
  if (kind === 'topic') await openTopic(moved.sid);
  else selectFolder(moved);
}

async function deleteSelected() {
  const {kind, record} = state.selected;
  let question = `Delete the topic ${fullPath(record)} with its recordings and transforms?`;
  if (kind === 'folder') {
    // Counted as zorvctl rm -r counts it; a count that fails still asks.
    const response = await fetch(`/subtree?path=${encodeURIComponent(fullPath(record))}`);
    const below = response.ok ? await response.json() : null;
    const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
    question = below
      ? `This removes ${fullPath(record)} and everything in it: ${plural(below.folders + 1, 'folder')}, ` +
        `${plural(below.topics, 'topic')}, ${plural(below.audio_files, 'audio file')}. Delete?`
      : `This removes ${fullPath(record)} and everything in it. Delete?`;
  }
  if (!(await ask(question, {ok: 'Delete'}))) return;
  if (kind === 'topic') await rpc('delete_topic', {topic_sid: record.sid});
  else await rpc('delete_folder', {folder_sid: record.sid});
  state.selected = null;
  setFolder(record.parent_path);
  $('topic').hidden = true;
  $('folder-view').hidden = true;
  await refreshTree();
}

// ---- recording ----

const recorder = {media: null, stream: null, chunks: [], started: 0, timer: 0, audio: null, frame: 0};

function recordingType() {
  const types = ['audio/webm;codecs=opus', 'audio/ogg;codecs=opus', 'audio/webm'];
  return types.find((t) => window.MediaRecorder && MediaRecorder.isTypeSupported(t)) || '';
}

function showLevel(analyser) {
  const samples = new Float32Array(analyser.fftSize);
  const draw = () => {
    analyser.getFloatTimeDomainData(samples);
    let sum = 0;
    for (const s of samples) sum += s * s;
    $('level').value = Math.min(1, Math.sqrt(sum / samples.length) * 4);
    recorder.frame = requestAnimationFrame(draw);
  };
  draw();
}

function showElapsed() {
  const seconds = Math.floor((Date.now() - recorder.started) / 1000);
  $('elapsed').textContent = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

async function startRecording() {
  const type = recordingType();
  if (!type) throw new Error('this browser cannot record Opus');
  recorder.stream = await navigator.mediaDevices.getUserMedia({audio: true});
  recorder.media = new MediaRecorder(recorder.stream, {mimeType: type});
  recorder.chunks = [];
  recorder.media.addEventListener('dataavailable', (event) => {
    if (event.data.size) recorder.chunks.push(event.data);
  });
  recorder.audio = new AudioContext();
  const analyser = recorder.audio.createAnalyser();
  recorder.audio.createMediaStreamSource(recorder.stream).connect(analyser);
  showLevel(analyser);
  recorder.started = Date.now();
  recorder.timer = setInterval(showElapsed, 250);
  recorder.media.start(1000);
  $('record').setAttribute('aria-pressed', 'true');
  $('record').textContent = 'Stop';
  $('record-status').textContent = 'Recording…';
}

function stopped() {
  return new Promise((resolve) => {
    recorder.media.addEventListener('stop', resolve, {once: true});
    recorder.media.stop();
  });
}

async function stopRecording() {
  const topic = state.selected.record;
  const type = recorder.media.mimeType;
  await stopped();
  clearInterval(recorder.timer);
  cancelAnimationFrame(recorder.frame);
  recorder.stream.getTracks().forEach((track) => track.stop());
  await recorder.audio.close();
  $('level').value = 0;
  $('record').setAttribute('aria-pressed', 'false');
  $('record').textContent = 'Record';
  const blob = new Blob(recorder.chunks, {type});
  recorder.media = null;
  const stamp = new Date().toISOString().replace(/[-:]/g, '').replace('T', '-').slice(0, 15);
  const name = `recording-${stamp}.${type.includes('ogg') ? 'ogg' : 'webm'}`;
  $('record-status').textContent = 'Uploading…';
  const response = await fetch(`/upload?topic=${encodeURIComponent(topic.sid)}&name=${encodeURIComponent(name)}`,
                               {method: 'POST', headers: {'Content-Type': 'application/octet-stream'}, body: blob});
  const answer = await response.json().catch(() => ({error: {message: `upload failed (${response.status})`}}));
  if (answer.error) throw new Error(answer.error.message);
  await transcribe(topic, name);
}

// Starts the transcription job and follows it to its end.
async function transcribe(topic, filename) {
  const progress = $('record-progress');
  progress.hidden = false;
  progress.value = 0;
  $('record-status').textContent = 'Transcribing…';
  try {
    let job = await rpc('transcribe_audio', {topic_sid: topic.sid, filename});
    while (job.state === 'running') {
      progress.value = job.fraction || 0;
      $('record-status').textContent = `Transcribing… ${Math.floor((job.fraction || 0) * 100)}%`;
      await new Promise((resolve) => setTimeout(resolve, 400));
      job = await rpc('transcription_status', {job_id: job.job_id});
    }
    if (job.state !== 'done') throw new Error(`the transcription ${job.state}: ${job.error || 'no reason given'}`);
    $('record-status').textContent = 'Transcribed.';
    if (state.selected?.record.sid === topic.sid) await openTopic(topic.sid);
    $('record-status').textContent = 'Transcribed.';
  } finally {
    progress.hidden = true;
  }
}

async function toggleRecording() {
  const button = $('record');
  button.disabled = true;
  try {
    if (recorder.media) await stopRecording();
    else await startRecording();
  } catch (error) {
    $('record-status').textContent = '';
    throw error;
  } finally {
    button.disabled = false;
  }
}

// ---- search as you type ----

let searchAsked = 0;
let searchShown = 0;

function snippetNodes(snippet, className) {
  const span = element('span', {class: className, dir: 'auto'});
  const parts = snippet.split(/«|»/);
  parts.forEach((part, i) => span.append(i % 2 ? element('mark', {text: part}) : document.createTextNode(part)));
  return span;
}

async function search() {
  const query = $('search').value.trim();
  const asked = ++searchAsked;
  const results = $('results');
  if (!query) {
    results.hidden = true;
    results.replaceChildren();
    return;
  }
  const found = await rpc('search', {query, limit: 20});
  // An answer to an earlier query that came late is dropped.
  if (asked < searchShown) return;
  searchShown = asked;
  results.replaceChildren();
  results.dataset.query = query;
  for (const hit of found.hits) {
    results.append(element('button', {type: 'button', class: 'hit', dataset: {sid: hit.sid},
                                      onclick: () => attempt(async () => {
                                        results.hidden = true;
                                        await openTopic(hit.sid, hit);
                                      })},
                           [element('span', {class: 'hit-path', dir: 'auto', text: hit.path}),
                            snippetNodes(hit.snippet, 'hit-snippet')]));
  }
  if (!found.hits.length) results.append(element('p', {text: found.indexing ? 'Still indexing…' : 'Nothing found.'}));
  results.hidden = false;
  performance.mark('zorv-results');
}

// ---- wiring ----

function wire() {
  $('new-folder').addEventListener('click', () => attempt(newFolder));
  $('new-topic').addEventListener('click', () => attempt(newTopic));
  for (const id of ['topic-rename', 'folder-rename']) $(id).addEventListener('click', () => attempt(renameSelected));
  for (const id of ['topic-move', 'folder-move']) $(id).addEventListener('click', () => attempt(moveSelected));
  for (const id of ['topic-delete', 'folder-delete']) $(id).addEventListener('click', () => attempt(deleteSelected));
  $('save').addEventListener('click', () => attempt(save));
  $('content').addEventListener('input', () => { $('save-status').textContent = 'Not saved.'; });
  $('content').addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key === 's') {
      event.preventDefault();
      attempt(save);
    }
  });
  $('record').addEventListener('click', () => attempt(toggleRecording));
  $('search').addEventListener('input', () => {
    performance.mark('zorv-key');
    search().catch(showError);
  });
  $('search').addEventListener('keydown', (event) => {
    if (event.key === 'Escape') $('results').hidden = true;
    if (event.key === 'ArrowDown') $('results').querySelector('button')?.focus();
  });
  $('results').addEventListener('keydown', (event) => {
    const buttons = [...$('results').querySelectorAll('button')];
    const at = buttons.indexOf(document.activeElement);
    if (event.key === 'ArrowDown' && at + 1 < buttons.length) buttons[at + 1].focus();
    if (event.key === 'ArrowUp') (at > 0 ? buttons[at - 1] : $('search')).focus();
    if (event.key === 'Escape') {
      $('results').hidden = true;
      $('search').focus();
    }
  });
}

wire();
// The marks (zorv-tree, zorv-key, zorv-results) are what the benchmark
// reads (bench/web/run).
attempt(async () => {
  await refreshTree();
  performance.mark('zorv-tree');
  await loadStyles();
  document.body.dataset.ready = 'true';
});
