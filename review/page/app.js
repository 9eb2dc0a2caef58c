// The review page: one B-scan of the volume with the document's surfaces
// drawn over it; the arrow keys and the mouse wheel move between B-scans.
// Every request carries the token the page's own address gave the script.

const token = new URL(import.meta.url).searchParams.get('token');
const where = document.getElementById('where');
const canvas = document.getElementById('bscan');
const context = canvas.getContext('2d');
const colours = ['#ff4d4d', '#ffa64d', '#ffff4d', '#4dff4d', '#4dffff', '#4d88ff', '#b84dff', '#ff4dd2'];

async function fetchOk(path) {
  const response = await fetch(path, {headers: {'X-Review-Token': token}});
  if (!response.ok) throw new Error(`${path}: ${(await response.text()).trim()}`);
  return response;
}

function drawGrey(bytes, width, height) {
  const image = context.createImageData(width, height);
  for (let i = 0; i < bytes.length; ++i) {
    image.data[4 * i] = image.data[4 * i + 1] = image.data[4 * i + 2] = bytes[i];
    image.data[4 * i + 3] = 255;
  }
  context.putImageData(image, 0, 0);
}

// One polyline per surface, broken where a depth is null.
function drawSurfaces(surfaces) {
  context.lineWidth = 1;
  surfaces.forEach((surface, s) => {
    context.strokeStyle = colours[s % colours.length];
    context.beginPath();
    let drawing = false;
    surface.depths.forEach((z, x) => {
      if (z === null) {
        drawing = false;
        return;
      }
      if (drawing) context.lineTo(x + 0.5, z + 0.5);
      else context.moveTo(x + 0.5, z + 0.5);
      drawing = true;
    });
    context.stroke();
  });
}

const info = await (await fetchOk('/api/info')).json();
canvas.width = info.ascans;
canvas.height = info.depth;
// Shown in proportion: micrometres across the A-scans against in depth.
canvas.style.aspectRatio = `${info.ascans * info.voxelSizeUm.x} / ${info.depth * info.voxelSizeUm.z}`;
let current = Math.floor(info.bscans / 2);

async function show(bscan) {
  where.textContent = `B-scan ${bscan} of ${info.bscans} (0 to ${info.bscans - 1})`;
  try {
    const [image, surfaces] = await Promise.all([
      fetchOk(`/api/bscan/${bscan}`).then((r) => r.arrayBuffer()),
      fetchOk(`/api/surfaces/${bscan}`).then((r) => r.json()),
    ]);
    if (bscan !== current) return;  // the reviewer has moved on meanwhile
    drawGrey(new Uint8Array(image), info.ascans, info.depth);
    drawSurfaces(surfaces.surfaces);
  } catch (error) {
    where.textContent = String(error.message);
  }
}

function move(step) {
  const next = Math.min(info.bscans - 1, Math.max(0, current + step));
  if (next === current) return;
  current = next;
  show(current);
}

document.addEventListener('keydown', (event) => {
  const steps = {ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1};
  if (!(event.key in steps)) return;
  event.preventDefault();
  move(steps[event.key]);
});
canvas.addEventListener('wheel', (event) => {
  event.preventDefault();
  if (event.deltaY !== 0) move(event.deltaY > 0 ? 1 : -1);
}, {passive: false});

show(current);
