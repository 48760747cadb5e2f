tf_bench(bots_runtime DEPS tf_server)
add_dependencies(bench_bots_runtime TumbleforgeAI)
target_compile_definitions(bench_bots_runtime PRIVATE TF_WORKER_PROGRAM="$<TARGET_FILE:TumbleforgeAI>")
