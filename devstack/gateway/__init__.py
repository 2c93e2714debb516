"""Local stand-ins for the hosted Supabase project (auth and PostgREST) and the
outside services (NHTSA, Gemini, OpenAI, OpenRouter), with a control API."""
