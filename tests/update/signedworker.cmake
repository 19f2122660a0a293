# The signed worker runs sign with keys of their own.
find_package(OpenSSL REQUIRED)
target_link_libraries(tst_signedworker PRIVATE OpenSSL::Crypto)
