# The decoders' tables are checked against the index data they were generated from.
target_compile_definitions(${target} PRIVATE
  TOLVRANE_CHARSET_INDEXES="${TOLVRANE_CHARSET_INDEXES}"
  TOLVRANE_CHARSET_CHANGES="${TOLVRANE_CHARSET_CHANGES}")
