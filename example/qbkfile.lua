-- An example build: `quillbeck --tasks` lists the tasks, `quillbeck -v 2 all`
-- runs them in order and shows what the containers print.
--
-- The steps run in the local test image (Debian's busybox-static, built by
-- scripts/test-image.sh); the working directory is mounted at /source.

local image = VAR.IMAGE ~= '' and VAR.IMAGE or 'quillbeck-test/busybox:latest'
local version = VAR.VERSION ~= '' and VAR.VERSION or '0.1.0'

qbk.task('check').hook(function()
  assert(version:match('^%d+%.%d+%.%d+$'), 'VERSION must look like 1.2.3')
end)

-- Builds dist/ from the sources listed in manifest.txt.
qbk.task('build')
  .using(image)
  .withConfig{ env = { 'VERSION=' .. version } }
  .run('sh', '-c', [[
    set -e
    rm -rf dist && mkdir -p dist
    while read -r name; do
      tr 'a-z' 'A-Z' < "src/$name" > "dist/$name"
      echo "built dist/$name"
    done < manifest.txt
    echo "$VERSION" > dist/VERSION
    (cd dist && sha256sum * > SHA256SUMS)
  ]])

-- Checks the result: the checksums must verify.
qbk.task('test')
  .using(image)
  .withExpectation{ code = 0, stdout = 'OK$' }
  .run('sh', '-c', 'cd dist && sha256sum -c SHA256SUMS')

-- Packs dist/ into a new image on top of the build image, under /app.
local app = 'quillbeck-example/app:' .. version
qbk.task('package')
  .wrap('dist')
  .inImage(image)
  .at('/app')
  .withConfig{ workingdir = '/app', cmd = { 'cat', 'VERSION' }, labels = { version = version } }
  .as(app)

-- Runs the new image: its files must be in place.
qbk.task('smoke')
  .using(app)
  .withExpectation{ stdout = '^' .. (version:gsub('%.', '\\.')) .. '$' }
  .run('cat', '/app/VERSION')

-- Publishes the image to the registry given with -s REGISTRY=HOST:PORT, with
-- the credentials of QUILLBECK_AUTH or ~/.quillbeck.
local registry = VAR.REGISTRY
qbk.task('publish')
  .tag(app)
  .as(registry .. '/quillbeck-example/app:' .. version)
  .push(registry .. '/quillbeck-example/app:' .. version)

local all = qbk.task('all')
  .runTask('check')
  .runTask('build')
  .runTask('test')
  .runTask('package')
  .runTask('smoke')
  .hook(function()
    local n = 0
    for line in io.lines('manifest.txt') do n = n + 1 end
    print(string.format('release %s: %d files in dist/', version, n))
  end)
-- With a registry given, the release ends by publishing the image.
if registry ~= '' then all.runTask('publish') end
