# The include rule of the communication library's layers, run as part of the
# build (comm/CMakeLists.txt):
#   cmake -DROOT=<repository> -DLAYERS=core,messages,messaging,packetserver -P check_layers.cmake
# LAYERS lists the folders of comm/ lowest first. A file in a layer may include
# "comm/<layer>/..." of its own and lower layers only, and nothing of another
# comm/ folder by a relative path. A public header of comm/include/ stands as
# high as the highest layer it reaches, so a layer includes it only when that
# is its own or a lower layer. Every refused include is reported with its file
# and line, and the build stops.
cmake_minimum_required(VERSION 3.25)

foreach(var ROOT LAYERS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_layers.cmake: ${var} is not set")
  endif()
endforeach()

string(REPLACE "," ";" LAYERS "${LAYERS}")
set(include_regex "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")

# The quoted or angled includes of a file, as "line|path" items.
function(read_includes file out)
  # One list item per line: the characters that a CMake list treats
  # specially are replaced first, so the line numbers stay right.
  file(READ ${file} text)
  string(REGEX REPLACE "[];[\\]" " " text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(found)
  set(n 0)
  foreach(line IN LISTS lines)
    math(EXPR n "${n} + 1")
    if(line MATCHES "${include_regex}")
      list(APPEND found "${n}|${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The rank of a layer (its index in LAYERS), -1 for none.
function(layer_rank layer out)
  list(FIND LAYERS "${layer}" rank)
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

# The rank of a public header: the highest layer it reaches through its own
# includes and those of the public headers it includes.
function(public_rank header out)
  set(rank -1)
  set(pending ${header})
  set(seen)
  while(pending)
    list(POP_FRONT pending h)
    if(h IN_LIST seen OR NOT EXISTS ${ROOT}/comm/include/${h})
      continue()
    endif()
    list(APPEND seen ${h})
    read_includes(${ROOT}/comm/include/${h} items)
    foreach(item IN LISTS items)
      string(REGEX REPLACE "^[0-9]+\\|" "" path "${item}")
      if(path MATCHES "^comm/include/(.+)$")
        list(APPEND pending ${CMAKE_MATCH_1})
      elseif(path MATCHES "^comm/([^/]+)/")
        layer_rank(${CMAKE_MATCH_1} r)
        if(r GREATER rank)
          set(rank ${r})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

list(JOIN LAYERS " < " order)
set(errors)
foreach(layer IN LISTS LAYERS)
  layer_rank(${layer} own)
  file(GLOB files ${ROOT}/comm/${layer}/*.h ${ROOT}/comm/${layer}/*.cpp)
  list(SORT files)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH rel ${ROOT} ${file})
    read_includes(${file} items)
    foreach(item IN LISTS items)
      string(REGEX MATCH "^[0-9]+" line "${item}")
      string(REGEX REPLACE "^[0-9]+\\|" "" path "${item}")
      if(path MATCHES "(^|/)\\.\\./")
        list(APPEND errors "${rel}:${line}: includes \"${path}\" by a relative path (name it from the repository root)")
      elseif(path MATCHES "^comm/include/(.+)$")
        public_rank(${CMAKE_MATCH_1} r)
        if(r GREATER own)
          list(GET LAYERS ${r} above)
          list(APPEND errors "${rel}:${line}: includes \"${path}\", which reaches the ${above} layer, above ${layer}")
        endif()
      elseif(path MATCHES "^comm/([^/]+)/")
        set(target ${CMAKE_MATCH_1})
        layer_rank(${target} r)
        if(r GREATER own)
          list(APPEND errors "${rel}:${line}: includes \"${path}\": ${target} is above ${layer}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR
          "A layer of the communication library includes a higher layer (the layers, lowest first: ${order}; "
          "a layer includes only its own and lower layers):\n  ${text}")
endif()
