# The commands link mimalloc in place of the C library's allocator. A run
# on a large corpus makes and frees millions of small texts (cells, keys,
# script records), and the C library's allocator spent about a fifth of an
# export in malloc, free and their bookkeeping. Sanitizer builds keep the
# allocator the sanitizers bring: they must see every allocation.
if(NOT SEED_SANITIZE)
  find_package(mimalloc 2.0 REQUIRED)
endif()

# Links the faster allocator into an executable, unless sanitizers are on.
function(seed_use_fast_allocator target)
  if(NOT SEED_SANITIZE)
    # A shared library loaded before the C library, it takes malloc and
    # operator new for the whole process, the libraries' allocations
    # included.
    target_link_libraries(${target} PRIVATE mimalloc)
  endif()
endfunction()
