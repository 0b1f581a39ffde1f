-- Pieces shared by the wrk scripts of bench/, which load this file with dofile.

-- The bytes of the file at path.
function read_file(path)
  local h = assert(io.open(path, "rb"))
  local bytes = h:read("*a")
  h:close()
  return bytes
end

-- Every thread in the order wrk made them, for done(); each thread knows its place as id.
threads = {}
function setup(thread)
  table.insert(threads, thread)
  thread:set("id", #threads)
end
