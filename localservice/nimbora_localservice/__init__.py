"""Local stand-in for the Nimbora cloud service: bootstrap over HTTPS, the TLS line
protocol for the API and sync hosts, the push channel and an admin interface for tests."""
