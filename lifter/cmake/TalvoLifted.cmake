# talvo_add_lifted(): see below.
function(talvo_add_lifted)
endfunction()
