-- An example build: `quillbeck --tasks` lists the tasks, `quillbeck all`
-- runs them in order.

local version = VAR.VERSION ~= '' and VAR.VERSION or '0.1.0'

qbk.task('prepare').hook(function()
  print('preparing release ' .. version .. ' for ' .. (ENV.USER ~= '' and ENV.USER or 'nobody'))
end)

qbk.task('check').hook(function()
  assert(version:match('^%d+%.%d+%.%d+$'), 'VERSION must look like 1.2.3')
end)

qbk.task('all')
  .runTask('check')
  .runTask('prepare')
  .hook(function() print('done') end)
