// Renders models with three.js in headless Chromium, as the reference for
// the program's own pictures: the same camera, the same light and the same
// simplified material (base colour factor × base colour texture × vertex
// colour, one directional light fixed to the camera plus ambient, alpha
// mask and blend, bind pose, textures sampled bilinearly without mipmaps,
// texture transforms applied; Draco and meshopt data decoded).
//   node preview_reference.cjs JOB.json
// JOB.json: {"share_page": bool, "cases": [{"model", "out", "size", "fov", "camera": {"eye",
// "target", "up", "near", "far"}}]}. Each picture goes to its "out" PNG;
// a model the loader refuses is reported on standard output as
// "refused: MODEL: REASON". Per case, "ms: MODEL MS" gives the time from
// the page's load to the picture. Exit status 0 when the browser ran.
"use strict";
const fs = require("fs");
const path = require("path");
const { chromium } = require("playwright-core");

// The package's directory: NODE_PATH names the folder that holds it.
const THREE_DIR = (process.env.NODE_PATH || "").split(":").map((d) => path.join(d, "three"))
  .find((d) => fs.existsSync(path.join(d, "build/three.module.js")));
const ORIGIN = "http://reference.test";
// Must match the program's renderer.
const AMBIENT = 0.3;
const DIFFUSE = 0.6;
const LIGHT_FROM_CAMERA = [-0.35, 0.55, 0.76];

const PAGE = `<!doctype html><html><body style="margin:0">
<script type="importmap">{"imports": {"three": "/three/build/three.module.js", "three/addons/": "/three/examples/jsm/"}}</script>
<script type="module">
import * as THREE from "three";
import { GLTFLoader } from "three/addons/loaders/GLTFLoader.js";
import { DRACOLoader } from "three/addons/loaders/DRACOLoader.js";
import { MeshoptDecoder } from "three/addons/libs/meshopt_decoder.module.js";

const VERTEX = \`
precision highp float;
uniform mat4 modelViewMatrix, projectionMatrix;
uniform mat3 normalMatrix;
uniform mat3 uvTransform;
in vec3 position;
out vec3 vViewPos;
#ifdef HAS_NORMAL
in vec3 normal;
out vec3 vNormal;
#endif
#ifdef HAS_UV
in vec2 UV_NAME;
out vec2 vUv;
#endif
#ifdef HAS_COLOR
in COLOR_TYPE color;
out vec4 vColor;
#endif
void main() {
  vec4 mv = modelViewMatrix * vec4(position, 1.0);
  vViewPos = mv.xyz;
#ifdef HAS_NORMAL
  vNormal = normalMatrix * normal;
#endif
#ifdef HAS_UV
  vUv = (uvTransform * vec3(UV_NAME, 1.0)).xy;
#endif
#ifdef HAS_COLOR
  vColor = COLOR_EXPR;
#endif
  gl_Position = projectionMatrix * mv;
}\`;

const FRAGMENT = \`
precision highp float;
uniform vec4 baseColor;
uniform sampler2D map;
uniform int alphaMode;
uniform float cutoff;
uniform vec3 lightDir;
uniform float ambient, diffuse;
in vec3 vViewPos;
#ifdef HAS_NORMAL
in vec3 vNormal;
#endif
#ifdef HAS_UV
in vec2 vUv;
#endif
#ifdef HAS_COLOR
in vec4 vColor;
#endif
out vec4 fragColor;
vec3 toSrgb(vec3 l) { return mix(l * 12.92, 1.055 * pow(l, vec3(1.0 / 2.4)) - 0.055, step(0.0031308, l)); }
void main() {
  vec4 c = baseColor;
#ifdef HAS_MAP
  c *= texture(map, vUv);
#endif
#ifdef HAS_COLOR
  c *= vColor;
#endif
  if (alphaMode == 1 && c.a < cutoff) discard;
  float a = alphaMode == 2 ? clamp(c.a, 0.0, 1.0) : 1.0;
  vec3 n = normalize(cross(dFdx(vViewPos), dFdy(vViewPos)));
  if (dot(n, -vViewPos) < 0.0) n = -n;
#ifdef HAS_NORMAL
  // Vertex normals that cancel out (zero in the file) leave the face's.
  if (length(vNormal) > 1e-6) n = normalize(gl_FrontFacing ? vNormal : -vNormal);
#endif
  float k = ambient + diffuse * max(0.0, dot(n, lightDir));
  fragColor = vec4(toSrgb(clamp(c.rgb * k, 0.0, 1.0)), a);
}\`;

function simplified(mesh, light) {
  const original = mesh.material;
  const geometry = mesh.geometry;
  const defines = {};
  if (geometry.attributes.normal) defines.HAS_NORMAL = "";
  const map = original.map && original.map.image ? original.map : null;
  if (map) {
    const name = map.channel ? "uv" + map.channel : "uv";
    if (geometry.attributes[name]) {
      defines.HAS_UV = "";
      defines.HAS_MAP = "";
      defines.UV_NAME = name;
      map.minFilter = THREE.LinearFilter;
      map.magFilter = THREE.LinearFilter;
      map.generateMipmaps = false;
      map.needsUpdate = true;
      map.updateMatrix();
    }
  }
  const color = geometry.attributes.color;
  if (color) {
    defines.HAS_COLOR = "";
    defines.COLOR_TYPE = color.itemSize === 4 ? "vec4" : "vec3";
    defines.COLOR_EXPR = color.itemSize === 4 ? "color" : "vec4(color, 1.0)";
  }
  const alphaMode = original.alphaTest > 0 ? 1 : original.transparent ? 2 : 0;
  return new THREE.RawShaderMaterial({
    glslVersion: THREE.GLSL3,
    vertexShader: VERTEX,
    fragmentShader: FRAGMENT,
    defines,
    side: original.side,
    transparent: alphaMode === 2,
    depthWrite: alphaMode !== 2,
    uniforms: {
      baseColor: { value: new THREE.Vector4(original.color.r, original.color.g, original.color.b, original.opacity) },
      map: { value: defines.HAS_MAP !== undefined ? map : null },
      uvTransform: { value: defines.HAS_MAP !== undefined ? map.matrix : new THREE.Matrix3() },
      alphaMode: { value: alphaMode },
      cutoff: { value: original.alphaTest },
      lightDir: { value: light },
      ambient: { value: ${AMBIENT} },
      diffuse: { value: ${DIFFUSE} },
    },
  });
}

const renderer = new THREE.WebGLRenderer({ antialias: true, alpha: false, preserveDrawingBuffer: true });
renderer.setPixelRatio(1);
renderer.outputColorSpace = THREE.LinearSRGBColorSpace;
renderer.setClearColor(0xffffff, 1);
document.body.appendChild(renderer.domElement);
const draco = new DRACOLoader();
draco.setDecoderPath("/three/examples/jsm/libs/draco/gltf/");
const loader = new GLTFLoader();
loader.setDRACOLoader(draco);
loader.setMeshoptDecoder(MeshoptDecoder);

window.renderCase = async (job) => {
  const gltf = await loader.loadAsync("/file" + encodeURI(job.model));
  const light = new THREE.Vector3(...${JSON.stringify(LIGHT_FROM_CAMERA)}).normalize();
  gltf.scene.traverse((o) => {
    if (!o.isMesh) return;
    o.frustumCulled = false;
    if (o.morphTargetInfluences) o.morphTargetInfluences.fill(0);
    o.material = Array.isArray(o.material) ? o.material.map((m) => simplified({ ...o, material: m }, light))
                                           : simplified(o, light);
  });
  renderer.setSize(job.size, job.size, false);
  const camera = new THREE.PerspectiveCamera(job.fov, 1, job.camera.near, job.camera.far);
  camera.position.set(...job.camera.eye);
  camera.up.set(...job.camera.up);
  camera.lookAt(...job.camera.target);
  renderer.render(gltf.scene, camera);
  return renderer.domElement.toDataURL("image/png");
};
window.ready = true;
</script></body></html>`;

async function serve(route) {
  const url = new URL(route.request().url());
  const file = url.pathname.startsWith("/three/") ? path.join(THREE_DIR, url.pathname.slice(7))
             : url.pathname.startsWith("/file/") ? decodeURIComponent(url.pathname.slice(5)) : null;
  if (url.pathname === "/") return route.fulfill({ contentType: "text/html", body: PAGE });
  if (!file || !fs.existsSync(file)) return route.fulfill({ status: 404, body: "" });
  const types = { ".js": "text/javascript", ".wasm": "application/wasm" };
  return route.fulfill({ contentType: types[path.extname(file)] || "application/octet-stream", body: fs.readFileSync(file) });
}

async function main() {
  const job = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--use-gl=angle", "--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist"],
  });
  try {
    let page = null;
    const errors = [];
    for (const c of job.cases) {
      // A fresh page per case unless the job shares one (the benchmark
      // times the whole page load).
      const start = Date.now();
      if (!page || !job.share_page) {
        if (page) await page.close();
        page = await browser.newPage();
        page.on("pageerror", (e) => errors.push(String(e)));
        await page.route(ORIGIN + "/**", serve);
        await page.goto(ORIGIN + "/");
        await page.waitForFunction(() => window.ready === true, null, { timeout: 60000 });
      }
      errors.length = 0;
      try {
        const data = await page.evaluate((j) => window.renderCase(j), c);
        fs.writeFileSync(c.out, Buffer.from(data.split(",")[1], "base64"));
        console.log(`ms: ${c.model} ${Date.now() - start}`);
      } catch (e) {
        console.log(`refused: ${c.model}: ${String(e.message || e).split("\n")[0]} ${errors.join(" ")}`);
      }
    }
    if (page) await page.close();
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
