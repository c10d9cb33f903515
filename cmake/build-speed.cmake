# Build speed: lld links MinGW's COFF objects too, in seconds where ld takes minutes for a static
# Windows executable.
find_program(TESSARYN_LLD ld.lld)
if(TESSARYN_LLD)
  add_link_options(-fuse-ld=lld)
endif()
